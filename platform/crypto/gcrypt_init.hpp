#pragma once

// libgcrypt must be initialised once before any other call into it.

namespace vael::crypto::detail {

// Initialises libgcrypt on first use; safe from any thread, cheap afterwards.
// Secure memory is disabled: its small fixed pool fails under concurrent use,
// and callers wipe their own secrets.
void ensure_gcrypt();

// Aborts through vael::fatal with `what` and libgcrypt's text when `err` is set.
// For calls that cannot fail with valid sizes, which the types already enforce.
void check(unsigned int err, const char* what);

}  // namespace vael::crypto::detail
