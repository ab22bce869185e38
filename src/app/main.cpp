// The vellumkey executable.
#include "app/entry.hpp"

int main(int argc, char** argv) { return vk::app::main_entry(argc, argv); }
