/*
 * Turns what the program reports into finished JSON event strings and joins them into a document
 * on request. A recording call notes its time and track, takes the lock, renders the event and
 * hands it to Append, which stores or counts it. Connections take a longer path: Open parks them
 * in open_, and their span is rendered when they close or, if they are still open, by Json.
 * WriteFile saves such a snapshot. Enable publishes the process-wide recorder that Active hands to
 * the hooks.
 */
#include "trace/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace trace {
namespace trace_internal {
std::atomic<Recorder*> active{nullptr};
}  // namespace trace_internal

namespace {

// The origin of every timestamp: taken while the program loads, so the
// times read as "since the process started".
const Clock::time_point kProcessStart = Clock::now();

// Being per thread, this needs no lock. A new thread starts at 0 and does not inherit the track of
// the thread that made it.
thread_local int current_track = 0;

constexpr char kHexDigits[] = "0123456789abcdef";

// Utf8Length returns the length of the valid UTF-8 sequence at the front of
// `s`, or 0 when the front octet starts none.
size_t Utf8Length(std::string_view s) {
  char32_t rune;
  return base::DecodeRune(s, rune);
}

// Micros renders the time from `origin` to `t` in microseconds with three
// decimals, exact to the nanosecond; times before the origin count as 0.
std::string Micros(Clock::time_point origin, Clock::time_point t) {
  const int64_t ns = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin).count());
  // Adding 1000 keeps the leading zeros: 1234005 ns leaves 5, which becomes "1005", then "005",
  // and the result is "1234.005".
  const std::string frac = base::Sprintf("%d", 1000 + ns % 1000);  // "1" and three digits
  return base::Sprintf("%d.%s", ns / 1000, frac.substr(1));
}

}  // namespace

std::string JsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const size_t n = Utf8Length(s);
    const auto b = static_cast<unsigned char>(s[0]);
    // A bad octet is consumed alone, so decoding resumes at the very next one: C3 41 yields the
    // escape for c3 and then a plain A.
    if (n == 0) {
      out += "\\\\x";
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0xF]);
      s.remove_prefix(1);
      continue;
    }
    // Looking at the first octet is enough: the characters escaped here are one octet long, and
    // longer UTF-8 sequences start at 0x80 or above, so they reach the default case and are copied
    // whole.
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += "\\u00";
          out.push_back(kHexDigits[b >> 4]);
          out.push_back(kHexDigits[b & 0xF]);
        } else {
          out.append(s.substr(0, n));
        }
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
  return out;
}

std::string Hex(std::span<const uint8_t> data, size_t cap, const std::vector<bool>& hidden) {
  const size_t n = std::min(data.size(), cap);
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    if (i < hidden.size() && hidden[i]) {
      // The mask is as wide as a hex pair, so octet i stays at position 2 * i of the text.
      out += "xx";
    } else {
      out.push_back(kHexDigits[data[i] >> 4]);
      out.push_back(kHexDigits[data[i] & 0xF]);
    }
  }
  return out;
}

// Key puts the comma before a member, judging by whether body_ already holds one. Each adder must
// therefore call it first and then append exactly one value. Repeated keys are not merged.
void Args::Key(std::string_view key) {
  if (!body_.empty()) body_.push_back(',');
  body_ += JsonString(key);
  body_.push_back(':');
}

Args& Args::Text(std::string_view key, std::string_view value) {
  Key(key);
  body_ += JsonString(value);
  return *this;
}

Args& Args::Integer(std::string_view key, int64_t value) {
  Key(key);
  body_ += base::Sprintf("%d", value);
  return *this;
}

Args& Args::Bool(std::string_view key, bool value) {
  Key(key);
  body_ += value ? "true" : "false";
  return *this;
}

Args& Args::Error(const base::Error& err) {
  if (err) Text("error", err.message());
  return *this;
}

Args& Args::Octets(std::span<const uint8_t> data, const std::vector<bool>& hidden) {
  // The count is that of the whole data, not of the part shown: 100 octets give "bytes" 100, 64
  // hex pairs and "truncated" true.
  Int("bytes", data.size());
  Text("hex", Hex(data, kHexCap, hidden));
  Bool("truncated", data.size() > kHexCap);
  // Taking the least of the three sizes keeps the search inside `hidden` and ignores flags for
  // octets that the hex leaves out. With no flags the range is empty and nothing is found.
  const size_t shown = std::min({data.size(), kHexCap, hidden.size()});
  if (std::find(hidden.begin(), hidden.begin() + static_cast<ptrdiff_t>(shown), true) !=
      hidden.begin() + static_cast<ptrdiff_t>(shown)) {
    Bool("hidden", true);
  }
  return *this;
}

// A connection's span is kept open here and written when it ends, so that
// its transport can still change after it started.
struct Recorder::Connection {
  int64_t id = 0;
  int track = 0;
  Clock::time_point start;
  std::string args;  // the members after "conn"
  bool tls = false;
  const void* raw = nullptr;  // the key whose octets TlsMask follows
  // The keys under which open_ holds this connection, so that closing by one of them can erase
  // them all.
  std::vector<const void*> keys;
  // Each direction has its own record boundaries and its own ChangeCipherSpec, so the two cannot
  // share a mask.
  TlsMask sent, received;
};

Recorder::Recorder() : origin_(kProcessStart), pid_(static_cast<int>(::getpid())) {}
Recorder::~Recorder() = default;

// Event takes no lock itself, so it can be called with mu_ held. `extra` is spliced in unescaped
// after "tid" and must be empty or start with a comma, as in ,"dur":1.500.
std::string Recorder::Event(std::string_view ph, int track, std::string_view cat,
                            std::string_view name, Clock::time_point ts, const Args& args,
                            const std::string& extra) const {
  std::string e =
      base::Sprintf(R"({"name":%s,"cat":%s,"ph":"%s","ts":%s,"pid":%d,"tid":%d)", JsonString(name),
                    JsonString(cat), ph, Micros(origin_, ts), pid_, track);
  e += extra;
  // An instant event carries a scope; "t" confines its mark to its own track.
  if (ph == "i") e += R"(,"s":"t")";
  e += R"(,"args":{)" + args.json() + "}}";
  return e;
}

// The bound covers what is stored in events_. Track metadata and the spans that Json renders for
// open connections do not pass through here.
void Recorder::Append(std::string event) {
  if (events_.size() >= kMaxEvents) {
    ++dropped_;
    return;
  }
  events_.push_back(std::move(event));
}

int Recorder::NewTrack(std::string_view name) {
  std::lock_guard lock(mu_);
  // Incrementing first leaves 0 free for threads without a track. The id doubles as the sort index
  // below, which keeps the viewers in starting order.
  const int track = ++tracks_;
  metadata_.push_back(
      base::Sprintf(R"({"name":"thread_name","ph":"M","pid":%d,"tid":%d,"args":{"name":%s}})", pid_,
                    track, JsonString(name)));
  metadata_.push_back(base::Sprintf(
      R"({"name":"thread_sort_index","ph":"M","pid":%d,"tid":%d,"args":{"sort_index":%d}})", pid_,
      track, track));
  return track;
}

void Recorder::Instant(std::string_view cat, std::string_view name, const Args& args) {
  // The time is taken before the lock, so waiting for it does not shift the timestamp. Stored
  // events can thus be slightly out of time order.
  const Clock::time_point now = Clock::now();
  const int track = Track();
  std::lock_guard lock(mu_);
  track0_used_ = track0_used_ || track == 0;
  Append(Event("i", track, cat, name, now, args));
}

void Recorder::Span(std::string_view cat, std::string_view name, Clock::time_point start,
                    const Args& args) {
  SpanOn(Track(), cat, name, start, Clock::now(), args);
}

void Recorder::SpanOn(int track, std::string_view cat, std::string_view name,
                      Clock::time_point start, Clock::time_point end, const Args& args) {
  // An `end` before `start` gives a duration of 0.000 rather than a negative one.
  const auto dur = Micros(start, std::max(start, end));
  std::lock_guard lock(mu_);
  track0_used_ = track0_used_ || track == 0;
  Append(Event("X", track, cat, name, start, args, R"(,"dur":)" + dur));
}

int64_t Recorder::Open(const void* key, Clock::time_point start, const Args& args) {
  auto c = std::make_shared<Connection>();
  // The track is fixed here, so the span stays on the opening thread's track even if another
  // thread closes the connection.
  c->track = Track();
  c->start = start;
  c->args = args.json();
  c->raw = key;
  c->keys.push_back(key);
  std::lock_guard lock(mu_);
  // This has to precede the assignment to open_[key], which would otherwise replace the old
  // connection without writing its span and leave its alias behind.
  if (open_.contains(key)) CloseLocked(key, Clock::now());
  c->id = ++connections_;
  open_[key] = c;
  return c->id;
}

void Recorder::SetTls(const void* raw, const void* alias) {
  std::lock_guard lock(mu_);
  auto it = open_.find(raw);
  if (it == open_.end()) return;
  std::shared_ptr<Connection> c = it->second;
  c->tls = true;
  // An alias that already names an open connection is left as it is. This also covers `alias`
  // equal to `raw`, which would otherwise be listed twice.
  if (!open_.contains(alias)) {
    c->keys.push_back(alias);
    open_[alias] = c;
  }
}

int64_t Recorder::ConnectionId(const void* key) const {
  std::lock_guard lock(mu_);
  auto it = open_.find(key);
  return it == open_.end() ? 0 : it->second->id;
}

// Joins three runs of members with commas: the id, the stored arguments if there are some, and the
// transport, which is read only now so that a SetTls after Open still counts.
std::string Recorder::ConnectionSpan(const Connection& c, Clock::time_point end,
                                     bool closed) const {
  Args args;
  args.Int("conn", c.id);
  std::string members = args.json();
  if (!c.args.empty()) members += "," + c.args;
  Args tail;
  tail.Text("transport", c.tls ? "tls" : "tcp");
  if (!closed) tail.Bool("closed", false);
  members += "," + tail.json();
  // The members are already JSON; Args has no way to take them whole, so
  // the event is put together here.
  return base::Sprintf(
      R"({"name":"connection","cat":"net","ph":"X","ts":%s,"dur":%s,"pid":%d,"tid":%d,"args":{%s}})",
      Micros(origin_, c.start), Micros(c.start, std::max(c.start, end)), pid_, c.track, members);
}

void Recorder::CloseLocked(const void* key, Clock::time_point end) {
  auto it = open_.find(key);
  if (it == open_.end()) return;
  // This copy keeps the Connection alive: the loop erases the map's references while it walks
  // c->keys, and the span is rendered after that.
  std::shared_ptr<Connection> c = it->second;
  for (const void* k : c->keys) open_.erase(k);
  track0_used_ = track0_used_ || c->track == 0;
  Append(ConnectionSpan(*c, end, true));
}

void Recorder::Close(const void* key) {
  std::lock_guard lock(mu_);
  CloseLocked(key, Clock::now());
}

void Recorder::Transfer(std::string_view cat, std::string_view name, const void* key, Direction dir,
                        std::span<const uint8_t> data, const base::Error& err) {
  const Clock::time_point now = Clock::now();
  const int track = Track();
  std::lock_guard lock(mu_);
  int64_t id = 0;
  std::vector<bool> hidden;
  if (auto it = open_.find(key); it != open_.end()) {
    Connection& c = *it->second;
    id = c.id;
    // Octets recorded under the alias are not the raw record stream, and feeding them to TlsMask
    // would upset its counters.
    if (c.tls && key == c.raw) {
      // Scan changes the mask's state, so it runs under the lock. It also runs when Append will
      // drop the event, which keeps later calls aligned.
      hidden = (dir == Direction::kSent ? c.sent : c.received).Scan(data, kHexCap);
    }
  }
  Args args;
  args.Int("conn", id).Octets(data, hidden).Error(err);
  track0_used_ = track0_used_ || track == 0;
  Append(Event("i", track, cat, name, now, args));
}

std::string Recorder::Json() const {
  // A connection opened between this reading and the lock starts after `now`; ConnectionSpan then
  // shows it with duration 0.
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  std::string out = "{\"traceEvents\":[\n";
  bool first = true;
  auto add = [&](const std::string& e) {
    if (!first) out += ",\n";
    first = false;
    out += e;
  };
  add(base::Sprintf(R"({"name":"process_name","ph":"M","pid":%d,"tid":0,"args":{"name":%s}})", pid_,
                    JsonString(program_invocation_short_name)));
  if (track0_used_) {
    add(base::Sprintf(
        R"({"name":"thread_name","ph":"M","pid":%d,"tid":0,"args":{"name":"runner"}})", pid_));
  }
  for (const std::string& m : metadata_) add(m);
  for (const std::string& e : events_) add(e);
  // Each connection once, though several keys may name it.
  std::vector<const Connection*> unclosed;
  for (const auto& [key, c] : open_) {
    // The raw key picks out one entry per connection. As open_ has no fixed order, sorting by id
    // puts the spans in the order of opening.
    if (key == c->raw) unclosed.push_back(c.get());
  }
  std::sort(unclosed.begin(), unclosed.end(),
            [](const Connection* a, const Connection* b) { return a->id < b->id; });
  for (const Connection* c : unclosed) add(ConnectionSpan(*c, now, false));
  if (dropped_ > 0) {
    // This event is made on the spot, since Append would refuse it once the bound is reached.
    Args args;
    args.Int("count", dropped_);
    add(Event("i", 0, "trace", "events dropped", now, args));
  }
  out += "\n],\n\"displayTimeUnit\":\"ms\"}\n";
  return out;
}

base::Error Recorder::WriteFile(const std::string& path) const {
  // Rendering first means that mu_ is released before the file is touched, so slow output does not
  // hold up recording threads.
  const std::string json = Json();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Errorf("open %s: %s", path, base::ErrnoText(errno));
  std::string_view left = json;
  while (!left.empty()) {
    // write may take fewer octets than offered, so the loop goes on with the rest.
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is saved because close may overwrite errno. A write of 0 octets sets none and is
      // reported as EIO instead of being retried forever.
      const int saved = n < 0 ? errno : EIO;
      ::close(fd);
      return base::Errorf("write %s: %s", path, base::ErrnoText(saved));
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR)
    return base::Errorf("close %s: %s", path, base::ErrnoText(errno));
  return {};
}

Recorder& Enable() {
  // Made once and never destroyed: hooks on other threads may still hold
  // it while the process ends.
  static Recorder* const recorder = [] {
    // The initializer of a function's static runs once even when threads race to call Enable; the
    // others wait for it.
    auto* r = new Recorder();
    // The release store pairs with the acquire load in Active, so a thread that sees the pointer
    // also sees the finished Recorder.
    trace_internal::active.store(r, std::memory_order_release);
    return r;
  }();
  return *recorder;
}

void SetTrack(int track) { current_track = track; }
int Track() { return current_track; }

}  // namespace trace
