/*
 * Builds block decode errors and cuts commit messages out of one shared byte run, where a common
 * offset requires taking them in change order.
 */
#include "crdt/oplog/change_block/change_block_decode.hpp"

#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt::detail {

CrdtError block_record_error(SerdeErrorKind kind) {
  return CrdtError::decode_error("Decode block error " + std::string(serde_error_message(kind)));
}

[[nodiscard]] std::expected<std::shared_ptr<const std::string>, CrdtError> take_commit_message(std::span<const std::uint8_t> bytes,
                                                                                std::uint32_t& offset,
                                                                                std::uint32_t len) {
  if (len == 0) return std::shared_ptr<const std::string>();
  std::uint32_t end;
  // The sum is checked for wrapping first: offset 10 with len 4294967295 would wrap to 9 and pass
  // the size test.
  if (__builtin_add_overflow(offset, len, &end) || end > bytes.size()) return corruption();
  std::string_view text(reinterpret_cast<const char*>(bytes.data()) + offset, len);
  // The offset moves before the UTF-8 check, so it has advanced even when that check fails.
  offset = end;
  if (!is_valid_utf8(text)) {
    VAEL_ERROR(kChangeBlockCodecTarget, "Invalid UTF8 String");
    return corruption();
  }
  return std::make_shared<const std::string>(text);
}

}  // namespace vael::crdt::detail
