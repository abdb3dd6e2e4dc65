/*
 * Hands the arguments and the real services to the entry, which never returns.
 */
#include <string>
#include <vector>

#include "entry/program/default_services.hpp"

int main(int argc, char** argv) {
  quillmox::entry::process_main(std::vector<std::string>(argv, argv + argc),
                                quillmox::entry::default_services());
}
