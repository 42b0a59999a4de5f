#pragma once

int erase_command(int argc, char** argv);
