// The wire trace: a process-wide record of what the program did on the
// network, and when, written after the run as a file in the Trace Event JSON
// format, which Perfetto's UI and chrome://tracing open as a timeline.
//
// The recorder is off unless Enable() has been called. Every hook in the
// program starts with `if (trace::Recorder* t = trace::Active())`: one atomic
// load and a branch, and nothing is built or allocated when it is off.
//
// What the file holds:
//  - one track (a "thread" in the viewers) per test run, named by NewTrack;
//  - spans ("ph":"X", start and duration) and instant events ("ph":"i") on
//    the track of the thread that recorded them (SetTrack), or on a track
//    named explicitly;
//  - one span per connection, from Open to Close, whose arguments name the
//    connection's id, its addresses and its transport ("tcp" or "tls");
//  - timestamps in microseconds since the process started, to the
//    nanosecond.
// Arguments are JSON strings, integers and booleans. Texts pass through
// JsonString, so whatever a server sent yields valid JSON.
#ifndef TRACE_TRACE_H_
#define TRACE_TRACE_H_

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "trace/tlsmask.h"

namespace trace {

using Clock = std::chrono::steady_clock;

// kHexCap is the most octets an event shows in hex; longer data is cut there
// and flagged "truncated".
inline constexpr size_t kHexCap = 64;

// kMaxEvents bounds the events one run keeps (a run with a huge test.count
// would otherwise fill memory); later events are counted, not kept, and the
// count appears in the file as the instant event "events dropped".
inline constexpr size_t kMaxEvents = size_t{1} << 20;

// JsonString returns `s` as a JSON string literal, quotes included. '"' and
// '\\' get a backslash, control octets (below 0x20, and 0x7f) the short
// escapes \b \f \n \r \t or \u00XX, valid UTF-8 sequences pass unchanged,
// and every octet that is not part of a valid UTF-8 sequence (overlong
// forms and surrogates included) becomes the four characters \xNN, written
// in JSON as "\\xNN". The result is always valid UTF-8 and valid JSON.
std::string JsonString(std::string_view s);

// Hex returns the first min(data.size(), cap) octets in lower-case hex, two
// digits each, with "xx" in place of every octet whose `hidden` flag is set
// (`hidden` may be shorter than the data; missing flags count as clear).
std::string Hex(std::span<const uint8_t> data, size_t cap, const std::vector<bool>& hidden = {});

// Args builds the "args" object of one event, member by member, in the
// order added. Keys are written as given; they must be plain ASCII names.
class Args {
 public:
  Args& Text(std::string_view key, std::string_view value);
  template <std::integral T>
  requires(!std::same_as<T, bool>) Args& Int(std::string_view key, T value) {
    return Integer(key, static_cast<int64_t>(value));
  }
  Args& Bool(std::string_view key, bool value);
  // Error adds "error" with the message text when `err` is present, and
  // nothing when it is absent.
  Args& Error(const base::Error& err);
  // Octets adds "bytes" (the count), "hex" (at most kHexCap octets, see Hex)
  // and "truncated"; when `hidden` flags any shown octet, also "hidden":
  // true.
  Args& Octets(std::span<const uint8_t> data, const std::vector<bool>& hidden = {});

  // json returns the members, comma-separated, without the braces.
  const std::string& json() const { return body_; }

 private:
  Args& Integer(std::string_view key, int64_t value);
  void Key(std::string_view key);
  std::string body_;
};

// Direction says which way octets went on a connection.
enum class Direction { kSent, kReceived };

// Recorder collects events in memory. All operations are safe from any
// thread; each event is appended whole under one lock.
class Recorder {
 public:
  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // NewTrack starts a track named `name` (the viewers show it as a thread
  // of that name, in the order the tracks were started) and returns its id,
  // 1 for the first. Track 0 belongs to threads that never called SetTrack.
  int NewTrack(std::string_view name);

  // Instant records the event `name` of category `cat` at this moment, on
  // the calling thread's track.
  void Instant(std::string_view cat, std::string_view name, const Args& args = {});

  // Span records a span from `start` to this moment on the calling thread's
  // track; SpanOn one from `start` to `end` on `track`.
  void Span(std::string_view cat, std::string_view name, Clock::time_point start,
            const Args& args = {});
  void SpanOn(int track, std::string_view cat, std::string_view name, Clock::time_point start,
              Clock::time_point end, const Args& args = {});

  // Open starts the span of a connection known by `key` (any address that
  // stays unique while the connection is open), from `start`, on the
  // calling thread's track, and returns the connection's id (1, 2, ...).
  // The span is named "connection"; its arguments are "conn" (the id),
  // then `args`, then "transport": "tcp" unless SetTls changes it. A key
  // already open is closed first.
  int64_t Open(const void* key, Clock::time_point start, const Args& args);

  // SetTls marks the connection known by `raw` as carrying TLS: its
  // transport becomes "tls", `alias` names the same connection from now on,
  // and octets later recorded under `raw` (the TCP octets below the TLS
  // layer) are shown with the secrets that TlsMask finds hidden. Unknown
  // keys are ignored.
  void SetTls(const void* raw, const void* alias);

  // ConnectionId returns the id of the open connection that `key` names, or
  // 0 when none does.
  int64_t ConnectionId(const void* key) const;

  // Close ends the span of the connection that `key` names, at this moment,
  // and forgets the connection and its aliases. Unknown keys are ignored.
  void Close(const void* key);

  // Transfer records the instant event `name` for octets that went the way
  // `dir` says on the connection `key` names: "conn" (0 when unknown),
  // Octets(data) with secrets hidden as SetTls describes, and the Error if
  // `err` is present.
  void Transfer(std::string_view cat, std::string_view name, const void* key, Direction dir,
                std::span<const uint8_t> data, const base::Error& err);

  // Json returns the whole trace: {"traceEvents":[...],"displayTimeUnit":"ms"}
  // with the tracks' metadata first and then every event in the order
  // recorded. A connection still open is shown up to this moment, with
  // "closed": false.
  std::string Json() const;

  // WriteFile writes Json() to `path`, replacing any file there. On failure
  // it returns "open PATH: REASON" (or "write ..." / "close ..."), REASON
  // being the system's text in lower case, e.g. "no such file or
  // directory".
  base::Error WriteFile(const std::string& path) const;

 private:
  struct Connection;

  void Append(std::string event);  // requires mu_
  std::string Event(std::string_view ph, int track, std::string_view cat, std::string_view name,
                    Clock::time_point ts, const Args& args, const std::string& extra = "") const;
  std::string ConnectionSpan(const Connection& c, Clock::time_point end, bool closed) const;
  void CloseLocked(const void* key, Clock::time_point end);

  const Clock::time_point origin_;
  const int pid_;
  mutable std::mutex mu_;
  std::vector<std::string> metadata_;
  std::vector<std::string> events_;
  size_t dropped_ = 0;
  int tracks_ = 0;
  bool track0_used_ = false;
  int64_t connections_ = 0;
  std::unordered_map<const void*, std::shared_ptr<Connection>> open_;
};

namespace trace_internal {
extern std::atomic<Recorder*> active;
}  // namespace trace_internal

// Active returns the process-wide recorder, or null while tracing is off.
inline Recorder* Active() { return trace_internal::active.load(std::memory_order_acquire); }

// Now returns the current time when tracing is on and the epoch otherwise,
// so that a hook can note when something started at no cost when off.
inline Clock::time_point Now() { return Active() != nullptr ? Clock::now() : Clock::time_point{}; }

// Enable turns tracing on for the rest of the process and returns the
// recorder; later calls return the same one. The recorder lives until the
// process ends.
Recorder& Enable();

// SetTrack makes `track` the track of everything the calling thread records
// from now on; Track returns it (0 until set).
void SetTrack(int track);
int Track();

}  // namespace trace

#endif  // TRACE_TRACE_H_
