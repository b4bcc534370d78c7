// The program `pellumbrax-harness`: the command table over standard input and output.
#include <iostream>

#include "app/harness/harness.hpp"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    return pellumbrax::app::harness::serve(argc, argv, std::cin, std::cout);
}
