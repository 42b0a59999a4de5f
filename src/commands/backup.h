#pragma once

int backup_command(int argc, char** argv);
