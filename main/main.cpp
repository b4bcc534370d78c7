// The program `pellumbrax`: everything happens in the start-up of its window.
#include "app/window/run.hpp"

int main(int argc, char** argv) { return pellumbrax::app::window::run(argc, argv); }
