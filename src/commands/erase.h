// "-erase": erases the flash behind one adapter sector by sector, from the
// top down.
#pragma once

// -1 when the line is not an erase command line or a sector erase failed
// (the chain then goes on); 0 otherwise.
int erase_command(int argc, char** argv);
