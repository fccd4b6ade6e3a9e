// Test tool: holds one output file half written until a signal ends it.
//
//   partial_file_holder <path>
//
// Installs the program's signal handling, opens an AtomicFile for <path>,
// writes into its temporary file and waits without committing. Exit status 3
// when the file cannot be written.

#include "core/AtomicFile.h"
#include "core/PartialFiles.h"

#include <unistd.h>

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 3;
    PartialFiles::removeOnSignals();
    AtomicFile file(argv[1]);
    std::string const bytes(64 * 1024, 'x');
    if (!file.open() || !file.write(bytes.data(), bytes.size())) {
        std::cerr << file.error() << std::endl;
        return 3;
    }
    for (;;)
        ::pause();
}
