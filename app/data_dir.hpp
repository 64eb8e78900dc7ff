#pragma once

// Where the program keeps its stores and the background-mode flag.

#include <filesystem>

namespace vael::app {

struct DataDirChoice {
  std::filesystem::path dir;
  bool from_env = false;  // VAEL_DATA_DIR is defined, whatever it holds
};

// VAEL_DATA_DIR when it is defined and valid UTF-8 (an empty value is the
// working directory); else ".local/share/vael" under HOME when that is
// defined and valid UTF-8; else under ".".
DataDirChoice choose_data_dir();

}  // namespace vael::app
