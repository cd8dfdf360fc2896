/*
 * Process entry: passes argv to wyrl::Execute and exits with its status.
 */
#include "root.hpp"

int main(int argc, char** argv) { return wyrl::Execute(argc, argv); }
