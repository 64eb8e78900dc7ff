// The vael program: everything happens in the shell's event loop.
#include "app/lib.hpp"

int main() { vael::app::run(); }
