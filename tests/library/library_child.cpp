// Loads the processing library named on the command line the way the program
// does and prints where it came from, for the search-order tests:
//   library_child BASE  ->  "<path>" and exit 0, or the error text and exit 1
#include <cstdio>

#include "library/library.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto lib = mirlot::library::Load({"Torvin.QZ", argv[1], "torvin_", "torvin"});
  if (!lib) {
    std::printf("%s\n", lib.error.Text().c_str());
    return 1;
  }
  std::printf("%s\n", lib.value->GetLibraryPath().c_str());
  return 0;
}
