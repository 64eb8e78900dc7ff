# cmake -DDIR=<folder> -DMESSAGE=<text> -P require_dir.cmake
# Stops the build with MESSAGE while DIR is not a folder.
if(NOT IS_DIRECTORY "${DIR}")
  message(FATAL_ERROR "${MESSAGE}")
endif()
