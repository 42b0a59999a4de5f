// The three help screens; each prints one text and gives 0.
#pragma once

int show_usage();
int show_advanced_help();
int show_codename_help();
