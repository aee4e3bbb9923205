// HTTP/2 behaviours for fixture servers: a conforming server and the ways a
// server can get each check wrong. Each works over plain TCP and over TLS.
#ifndef TESTS_E2E_H2SERVERS_H_
#define TESTS_E2E_H2SERVERS_H_

#include "tests/fixtures/fixtures.h"

namespace e2e {

struct H2Behaviour {
  // Send SETTINGS as soon as the connection is accepted, before the preface.
  bool settingsFirst = false;
  // On a preface that goes wrong: close (default), reset, or wait silently
  // for the full 24 bytes.
  enum class OnBadPreface { kClose, kReset, kWaitForAll } onBadPreface = OnBadPreface::kClose;
  // A SETTINGS frame on a stream other than 0: send GOAWAY and close, or
  // ignore it and stay open.
  bool ignoreSettingsOnStream = false;
  // Answer the first frame of an undefined type with GOAWAY once everything
  // up to the client's PING has arrived, then close.
  bool goawayOnUnknownType = false;
  // Ways to answer the client's PING.
  bool sendOwnPingFirst = false;
  bool wrongAckData = false;
  bool shortAck = false;  // a 7-octet PING acknowledgement
  bool neverAck = false;  // read on, never answer, stay open
};

// ServeH2 runs `behaviour` on one connection until the client goes away.
void ServeH2(fixtures::Conn& conn, const H2Behaviour& behaviour);

}  // namespace e2e

#endif  // TESTS_E2E_H2SERVERS_H_
