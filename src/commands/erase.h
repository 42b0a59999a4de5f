// "-erase": erases the flash behind one adapter sector by sector, from the
// top down.
#pragma once

// -1 when the line is not an erase command line, or a sector did not erase
// or read back erased (the chain then goes on); otherwise RESULT_DONE,
// RESULT_DECLINED, or RESULT_FAILED after a refusal with its message. A
// value it cannot read ends the program with status 1.
int erase_command(int argc, char** argv);
