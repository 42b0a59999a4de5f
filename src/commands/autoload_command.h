#pragma once

int autoload_command(int argc, char** argv);
