// Benchmarks of the TLS client's set-up steps, done the way net/tls.cc does
// them, to price what a run pays per connection and per process: session
// creation with the priority string parsed per session or taken from a
// cache, credentials from the system's trusted roots, and credentials from
// one test root.
//
//   bench_tls [--ca CA.pem] [benchmark options]
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.1:+VERS-TLS1.0";
constexpr std::string_view kServerName = "localhost";

std::string caFile;  // --ca, for BM_TestRootCredentials

// configure sets a fresh session up as the client does before its
// handshake, apart from the priorities.
void configure(gnutls_session_t s, gnutls_certificate_credentials_t cred) {
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_server_name_set(s, GNUTLS_NAME_DNS, kServerName.data(), kServerName.size());
  gnutls_session_set_verify_cert(s, kServerName.data(), 0);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>("h2")), 2};
  gnutls_alpn_set_protocols(s, &proto, 1, 0);
}

// BM_SessionPriorityPerSession: gnutls_priority_set_direct parses the
// priority string for every session.
void BM_SessionPriorityPerSession(benchmark::State& state) {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_certificate_allocate_credentials(&cred);
  for (auto _ : state) {
    gnutls_session_t s = nullptr;
    gnutls_init(&s, GNUTLS_CLIENT);
    if (gnutls_priority_set_direct(s, kPriority, nullptr) != GNUTLS_E_SUCCESS) {
      state.SkipWithError("priority string refused");
    }
    configure(s, cred);
    gnutls_deinit(s);
  }
  gnutls_certificate_free_credentials(cred);
}
BENCHMARK(BM_SessionPriorityPerSession)->Unit(benchmark::kMicrosecond);

// BM_SessionPriorityCached: the same with one priority cache made up front.
void BM_SessionPriorityCached(benchmark::State& state) {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_certificate_allocate_credentials(&cred);
  gnutls_priority_t prio = nullptr;
  gnutls_priority_init(&prio, kPriority, nullptr);
  for (auto _ : state) {
    gnutls_session_t s = nullptr;
    gnutls_init(&s, GNUTLS_CLIENT);
    gnutls_priority_set(s, prio);
    configure(s, cred);
    gnutls_deinit(s);
  }
  gnutls_priority_deinit(prio);
  gnutls_certificate_free_credentials(cred);
}
BENCHMARK(BM_SessionPriorityCached)->Unit(benchmark::kMicrosecond);

// BM_SystemTrustCredentials: what loading the system's trusted roots costs;
// the client pays it at most once per process.
void BM_SystemTrustCredentials(benchmark::State& state) {
  int loaded = 0;
  for (auto _ : state) {
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_certificate_allocate_credentials(&cred);
    loaded = gnutls_certificate_set_x509_system_trust(cred);
    gnutls_certificate_free_credentials(cred);
  }
  state.counters["roots"] = loaded;
}
BENCHMARK(BM_SystemTrustCredentials)->Unit(benchmark::kMillisecond);

// BM_TestRootCredentials: credentials holding the one test root (the probe
// makes them once per test context when -use_test_ca is set).
void BM_TestRootCredentials(benchmark::State& state) {
  if (caFile.empty()) {
    state.SkipWithError("no --ca given");
    return;
  }
  for (auto _ : state) {
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_certificate_allocate_credentials(&cred);
    if (gnutls_certificate_set_x509_trust_file(cred, caFile.c_str(), GNUTLS_X509_FMT_PEM) <= 0) {
      state.SkipWithError("the test root did not load");
    }
    gnutls_certificate_free_credentials(cred);
  }
}
BENCHMARK(BM_TestRootCredentials)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Take --ca out before the library sees the options.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ca") == 0 && i + 1 < argc) {
      caFile = argv[++i];
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
