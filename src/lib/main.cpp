// The vellumkey executable.
#include "lib/entry.hpp"

int main(int argc, char** argv) { return vk::lib::main_entry(argc, argv); }
