// The help screens, one print each.
#include "shell/help.h"

#include "base/output.h"

// Prints fixed help texts and returns 0, which main passes on as the exit status. Main calls these
// before it touches the adapters, so help works without any hardware. Each text is one run of
// adjacent string literals joined into a single print call.
int show_usage() {
    print(" -eget autoload [binary file] -did [DeviceId] -aid [adapter_idx]\n"
          "  Backup autoload data from SPI flash.\n"
          " -eset autoload [binary file] -did [DeviceId] -aid [adapter_idx]\n"
          "  Update autoload data to SPI flash\n");
    return 0;
}

int show_advanced_help() {
    // The text is print's format argument, so a literal percent sign added here would have to be
    // doubled.
    print("General Use of -eeget and -eeset commands:\n"
          " -eeget autoload [binary file] -did [DeviceId] -aid [adapter_idx]\n"
          "  eeprom autoload data backup\n"
          " -eeset autoload [binary file] -did [DeviceId] -aid [adapter_idx]\n"
          "  eeprom autoload data load\n"
          "General Use of -cli commands:\n"
          " -cli [cli command]\n"
          "  enter hba info cli mode or execute immediately\n"
          "  try -cli help [-a] for cli mode help\n"
          "\n"
          "Examples of ROM autoload:\n"
          " ksflash -eeget autoload [binary file] -aid 0 -did 5D07\n"
          " ksflash -eeset autoload [binary file] -aid 0 -did 5D07\n"
          "Examples of ROM autoload:\n"
          " ksflash -cli help sasaddr\n"
          " ksflash -cli sasaddr -g\n");
    return 0;
}

// The screen ends without a line end.
int show_codename_help() {
    // Main tests for this screen last, so it appears only when neither of the other two was asked
    // for.
    print("\n\n Options for Zerk:\n"
          "  Example:\n"
          "    ksflash [Binary File] -raw -did 3C21 -cs 3 -off 0x40000\n"
          "\n"
          " -raw\n"
          "  for raw binary file.\n"
          " -did 3C21\n"
          "  Zerk's DevId.\n"
          " -cs 3\n"
          "  chip select. 0~2->DevCs 0~2, 3->BootCS.\n"
          " -off 0x40000. offset of the device to flash.");
    return 0;
}
