// The program `pellumbrax`: everything happens in the application's start-up.
#include "app/run.hpp"

int main(int argc, char** argv) { return pellumbrax::app::run(argc, argv); }
