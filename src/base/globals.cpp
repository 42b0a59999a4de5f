// The program-wide state of the start-up.
#include "base/globals.h"

uint32_t g_ModeFlags;
uint32_t g_OutputFileSize;
char g_ScratchText[256];
const char* g_ProgramName;
int g_ArgumentCount;
char** g_Arguments;
