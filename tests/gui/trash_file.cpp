// Test helper for the program test: moves one file of a synced folder into
// the trash of a data directory, the way the core keeps a file that another
// computer deleted.
//
//   trash_file DATA_DIR FOLDER_ID FOLDER_ROOT REL
#include <cstdio>

#include "core/sync/trash.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: trash_file DATA_DIR FOLDER_ID FOLDER_ROOT REL\n");
    return 2;
  }
  qlm::Status st = qlm::toTrash(argv[1], argv[2], argv[3], argv[4]);
  if (!st) {
    std::fprintf(stderr, "trash_file: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
