/*
 * Writes and reads the head of a stored container entry. Nothing in the bytes names the fields, so
 * the writer and the reader must keep the same order.
 */
#include "crdt/state/container_store/wrapper_header.hpp"

#include "crdt/common/record_codec.hpp"

namespace vael::crdt {

void write_wrapper_header(std::vector<std::uint8_t>& out, const WrapperHeader& h) {
  out.push_back(h.kind.binary_code());
  RecordWriter w(out);
  w.u64(h.depth);
  if (!h.parent) {
    w.byte(0);
    return;
  }
  w.byte(1);
  h.parent->serialize(w);
}

std::expected<DecodedHeader, CrdtError> read_wrapper_header(std::span<const std::uint8_t> bytes) {
  auto fail = [] { return std::unexpected(CrdtError::decode_error("Decode container state failed")); };
  RecordReader r(bytes);
  auto kind = r.byte();
  if (!kind) return fail();
  // A u64 in LEB128 takes up to ten bytes, at seven bits each.
  auto depth = r.varint(10);
  if (!depth) return fail();
  auto flag = r.byte();
  if (!flag || *flag > 1) return fail();
  DecodedHeader out;
  // A raw code past 127 would pass as the root bit of a key: no kind has one.
  if (*kind >= 128) return fail();
  out.header.kind = ContainerType::from_binary_code(*kind);
  out.header.depth = *depth;
  if (*flag == 1) {
    auto parent = ContainerID::deserialize(r);
    if (!parent) return fail();
    out.header.parent = std::move(*parent);
  }
  // Only the header's own bytes are counted; what follows belongs to the caller and is no fault
  // here.
  out.len = r.position();
  return out;
}

}  // namespace vael::crdt
