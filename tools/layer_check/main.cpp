// layer_check <repository root>: prints each layering problem and exits 1
// when there is one.
#include <iostream>

#include "layer_check/layer_check.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: layer_check <repository root>\n";
        return 2;
    }
    const auto problems = layer_check::check_tree(argv[1]);
    for (const auto& problem : problems) std::cout << problem << '\n';
    if (!problems.empty()) {
        std::cout << problems.size() << (problems.size() == 1 ? " layering problem\n" : " layering problems\n");
        return 1;
    }
    std::cout << "layers hold\n";
    return 0;
}
