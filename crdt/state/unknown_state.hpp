#pragma once

// The state of a container whose kind this build does not know: it holds
// nothing and accepts no change (any diff or op reaching it is fatal).

#include "crdt/op/container_idx.hpp"

namespace vael::crdt {

struct UnknownState {
  ContainerIdx idx;
  [[noreturn]] static void refuse(const char* what);
};

}  // namespace vael::crdt
