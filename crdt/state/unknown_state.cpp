/*
 * Raises the fatal error for an unknown container kind; `what` completes the message.
 */
#include "crdt/state/unknown_state.hpp"

#include <string>

#include "platform/base/error.hpp"

namespace vael::crdt {

void UnknownState::refuse(const char* what) {
  vael::fatal(std::string("a container of an unknown kind cannot take ") + what);
}

}  // namespace vael::crdt
