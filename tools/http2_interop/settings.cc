/*
 * Turns a list of SETTINGS parameters into consecutive 6-octet entries and back, and names
 * identifiers for printing. Encoding builds the payload first because the header's length is taken
 * from it; decoding checks the length before it reads an entry.
 */
#include "tools/http2_interop/settings.h"

#include <array>
#include <cassert>
#include <string_view>

namespace http2interop {

namespace {

// Indexed by identifier; 0 has no name.
constexpr std::array<std::string_view, 7> kSettingsNames = {
    "",
    "HEADER_TABLE_SIZE",
    "ENABLE_PUSH",
    "MAX_CONCURRENT_STREAMS",
    "INITIAL_WINDOW_SIZE",
    "MAX_FRAME_SIZE",
    "MAX_HEADER_LIST_SIZE",
};
static_assert(kSettingsNames.size() ==
              static_cast<size_t>(SettingsIdentifier::kMaxHeaderListSize) + 1);

}  // namespace

std::string String(SettingsIdentifier id) {
  auto code = static_cast<size_t>(id);
  // Index 0 holds only a placeholder, so 0 takes the numeric form and gives UNKNOWN(0), as 7 gives
  // UNKNOWN(7).
  if (code != 0 && code < kSettingsNames.size()) return std::string(kSettingsNames[code]);
  return base::Sprintf("UNKNOWN(%d)", static_cast<uint16_t>(id));
}

base::Result<std::vector<uint8_t>> SettingsFrame::MarshalPayload() const {
  std::vector<uint8_t> out;
  out.reserve(kSettingsEntryLen * Params.size());
  for (const SettingsParameter& param : Params) {
    appendBigEndian(out, static_cast<uint16_t>(param.Identifier), kSettingsIdentifierLen);
    appendBigEndian(out, param.Value, kSettingsValueLen);
  }
  return {std::move(out), {}};
}

base::Result<std::vector<uint8_t>> SettingsFrame::MarshalBinary() {
  auto [payload, err] = MarshalPayload();
  assert(!err);
  Header.Length = static_cast<int64_t>(payload.size());
  Header.Type = FrameType::kSettings;
  return marshalFrame(Header, payload);
}

base::Error SettingsFrame::UnmarshalPayload(std::span<const uint8_t> payload) {
  if (base::Error err = checkPayloadLength(Header, payload)) return err;
  // 12 octets pass as two parameters, 13 leave a remainder and fail; an empty payload passes and
  // empties Params.
  if (payload.size() % kSettingsEntryLen != 0) {
    return base::Errorf("Invalid Payload length %d", Header.Length);
  }
  std::vector<SettingsParameter> params;
  params.reserve(payload.size() / kSettingsEntryLen);
  Cursor cursor(payload);
  while (!cursor.empty()) {
    uint16_t id = 0;
    uint32_t value = 0;
    // The length check guarantees a whole entry while the cursor is not empty. The reads stay
    // outside the assert, which NDEBUG would remove along with them.
    [[maybe_unused]] bool ok = cursor.ReadU16(id) && cursor.ReadU32(value);
    assert(ok);
    params.push_back({static_cast<SettingsIdentifier>(id), value});
  }
  Params = std::move(params);
  return {};
}

}  // namespace http2interop
