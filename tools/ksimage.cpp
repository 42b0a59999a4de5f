// ksimage: builds and inspects flash images, option ROMs and autoload files.
//   ksimage build MANIFEST -o IMAGE
//   ksimage info IMAGE
//   ksimage rom -o ROM [options]
//   ksimage autoload -o FILE [options]
// Exit status: 0 done (info: a sound image), 1 a bad image, 2 a usage,
// manifest or file error.
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "ksimage_build.h"
#include "ksimage_format.h"
#include "ksimage_info.h"

namespace {

using ksimage::Bytes;

// Parses the command line into one of four jobs and runs it. CLI11 stores most option values as
// text; once parsing has succeeded, number_arg converts them with a limit for each option, and the
// request goes to the builder or inspector in the ksimage namespace. Output is written only after
// the builder has finished without an error, so a refused request leaves an existing file as it
// was. Failures after parsing travel as exceptions to one handler in main, which prints the
// message and returns this status.
constexpr int STATUS_ERROR = 2;

// Numbers on the command line: decimal or "0x" hexadecimal.
uint32_t number_arg(const std::string& text, const char* what, uint64_t limit = 0xFFFFFFFF) {
    auto n = ksimage::parse_number(text);
    // The limit is checked on the 64-bit value before narrowing: "0x100" for --fill, whose limit
    // is 0xFF, is an error here and does not wrap to 0.
    if (!n || *n > limit) throw std::runtime_error(std::string(what) + ": not a number in range: " + text);
    return uint32_t(*n);
}

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    // This covers a failed open too: writing to a stream that did not open leaves it in the failed
    // state.
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Copies the raw bytes up to the end of the file; an empty file gives an empty result.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"ksimage: builds and inspects flash images, option ROMs and autoload files"};
    app.set_version_flag("--version", "ksimage " KSFLASH_VERSION);
    // Exactly one subcommand is required, so one branch of the chain below runs and the variable
    // output can serve three of them.
    app.require_subcommand(1);

    // CLI11 keeps references to these variables and fills them during parse, so they must live
    // until the job has run.
    std::string manifest_path, output, image_path;
    auto* build = app.add_subcommand("build", "build a flash image from a JSON manifest");
    build->add_option("manifest", manifest_path, "manifest file")->required();
    build->add_option("-o,--output", output, "image file to write")->required();

    std::string flash_size = "0x100000";
    auto* info = app.add_subcommand("info", "show an image's fields; status 1 when it is bad");
    info->add_option("image", image_path, "image file")->required();
    info->add_option("--flash-size", flash_size, "size of the flash the image's places are checked against")
        ->capture_default_str();

    // length_units has no default text: empty means the option was not given, and the field in the
    // request is then left unset.
    std::string rom_size = "0x8000", vendor_id = "0x1E5A", device_id = "0x5D00", rom_version = "1",
                rom_subversion = "0", pcir_offset = "0x1C", length_units, rom_fill = "0";
    ksimage::RomRequest rom_request;
    auto* rom = app.add_subcommand("rom", "build an option ROM");
    rom->add_option("-o,--output", output, "ROM file to write")->required();
    rom->add_option("--size", rom_size, "file size in bytes")->capture_default_str();
    rom->add_option("--vendor-id", vendor_id, "vendor identifier in the PCI data structure")->capture_default_str();
    rom->add_option("--device-id", device_id, "device identifier in the PCI data structure")->capture_default_str();
    rom->add_option("--version-text", rom_request.version_text, "version text at offset 6 (up to 18)")->capture_default_str();
    rom->add_option("--version", rom_version, "version byte at 0x40")->capture_default_str();
    rom->add_option("--subversion", rom_subversion, "subversion byte at 0x41")->capture_default_str();
    rom->add_option("--vendor-text", rom_request.vendor_text, "vendor text at 0x60 (up to 22)")->capture_default_str();
    rom->add_option("--pcir-offset", pcir_offset, "offset of the PCI data structure (past the end: a fault)")
        ->capture_default_str();
    rom->add_option("--length-units", length_units, "length byte at 2 (default size / 512, at most 255)");
    rom->add_option("--fill", rom_fill, "byte of the body")->capture_default_str();
    rom->add_flag("--bad-checksum", rom_request.bad_checksum, "make the 8-bit sum 1 instead of 0");

    // "none" and the empty al_size stand for absent values, which number_arg would reject, so each
    // is tested before it is converted.
    std::string signature = "0xA5A5A5A5", al_version = "none", al_size, al_pad = "0xFF";
    std::vector<std::string> entries;
    bool no_end = false;
    auto* autoload = app.add_subcommand("autoload", "build an autoload data file");
    autoload->add_option("-o,--output", output, "file to write")->required();
    autoload->add_option("--signature", signature, "first word, or none")->capture_default_str();
    autoload->add_option("--entry", entries, "an entry word (repeat for more)");
    autoload->add_flag("--no-end", no_end, "leave out the 0xFFFFFFFF end word");
    autoload->add_option("--version", al_version, "version word after the end word, or none")->capture_default_str();
    autoload->add_option("--size", al_size, "pad the file to this many bytes");
    autoload->add_option("--pad", al_pad, "padding byte")->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version requests arrive as ParseError too, with status 0. CLI11's own error
        // codes are replaced by 2 to keep to the statuses promised at the top.
        int status = app.exit(e);
        return status == 0 ? 0 : STATUS_ERROR;
    }

    try {
        if (*build) {
            std::ifstream in(manifest_path);
            if (!in) throw std::runtime_error("cannot read " + manifest_path);
            nlohmann::json manifest;
            try {
                manifest = nlohmann::json::parse(in);
            } catch (const nlohmann::json::exception& e) {
                // Rethrown with the manifest's path in front, as the parser's message doesn't know
                // which file it was reading.
                throw std::runtime_error(manifest_path + ": " + e.what());
            }
            // Relative "file" entries are looked up from the manifest's directory, not from where
            // the tool is started.
            auto base = std::filesystem::path(manifest_path).parent_path();
            write_file(output, ksimage::build_image(manifest, base));
        } else if (*info) {
            // The inspector's result becomes the exit status, which keeps a bad image apart from
            // an unreadable file: the latter throws and ends with 2.
            return ksimage::image_info(read_file(image_path), std::cout, number_arg(flash_size, "--flash-size"));
        } else if (*rom) {
            rom_request.size = number_arg(rom_size, "--size");
            // Each limit matches the width of the cast around it, so the casts drop no bits.
            rom_request.vendor_id = uint16_t(number_arg(vendor_id, "--vendor-id", 0xFFFF));
            rom_request.device_id = uint16_t(number_arg(device_id, "--device-id", 0xFFFF));
            rom_request.version = uint8_t(number_arg(rom_version, "--version", 0xFF));
            rom_request.subversion = uint8_t(number_arg(rom_subversion, "--subversion", 0xFF));
            // The offset isn't compared with the ROM size here: 0x9000 is accepted with the
            // default 0x8000 bytes, as the option's help allows.
            rom_request.pcir_offset = number_arg(pcir_offset, "--pcir-offset", 0xFFFF);
            rom_request.fill = uint8_t(number_arg(rom_fill, "--fill", 0xFF));
            if (!length_units.empty()) rom_request.length_units = number_arg(length_units, "--length-units", 0xFF);
            std::string error;
            Bytes data = ksimage::build_rom(rom_request, error);
            // The builder reports through error instead of throwing, so this check has to stand
            // before the write.
            if (!error.empty()) throw std::runtime_error(error);
            write_file(output, data);
        } else if (*autoload) {
            ksimage::AutoloadRequest request;
            // The request's signature is set on both paths; the version and size below keep the
            // request's own defaults unless given.
            if (signature == "none") request.signature.reset();
            else request.signature = number_arg(signature, "--signature");
            for (const std::string& e : entries) request.entries.push_back(number_arg(e, "--entry"));
            request.end_word = !no_end;
            if (al_version != "none") request.version = number_arg(al_version, "--version");
            if (!al_size.empty()) request.size = number_arg(al_size, "--size");
            request.pad = uint8_t(number_arg(al_pad, "--pad", 0xFF));
            std::string error;
            Bytes data = ksimage::build_autoload(request, error);
            if (!error.empty()) throw std::runtime_error(error);
            write_file(output, data);
        }
    } catch (const std::exception& e) {
        std::cerr << "ksimage: " << e.what() << '\n';
        return STATUS_ERROR;
    }
    return 0;
}
