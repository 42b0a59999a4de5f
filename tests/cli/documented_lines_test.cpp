// Every command line the documents show runs as printed: the code of
// README.md (its blocks, and its inline lines that name the program), the
// examples of the manual pages, the command lines of the DOS and UEFI
// texts and the lines of the help screens. The lines are read from the documents and the
// screens themselves, so a line added there without a row here fails, and
// so does a row whose line is no longer shown.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_harness.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kSource = KSFLASH_SOURCE_DIR;
const std::set<std::string> kShipped = {"ksflash", "ksflash-sim", "build/default/ksflash", "KSFLASH"};
const std::set<std::string> kLab = {"ksflash-lab", "ksflash-sim-lab", "build/default/ksflash-lab"};
const std::set<std::string> kCopies = {"./update", "UPDATE"};  // a self-flash copy of the program

std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    return line;
}

// A line that starts with one of the programs ("sudo" in front dropped),
// with its words single-spaced; empty for any other line.
std::string command_line(const std::string& text) {
    std::vector<std::string> words = words_of(text);
    if (!words.empty() && words[0] == "sudo") words.erase(words.begin());
    if (words.empty() || text.find(": ") != std::string::npos) return "";  // output, not a command
    const std::string& program = words[0];
    if (!kShipped.count(program) && !kLab.count(program) && !kCopies.count(program)) return "";
    return joined(words);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

void from_readme(std::set<std::string>& found) {
    bool block = false;
    std::string prose;
    for (const std::string& line : lines_of(cli::read_file(kSource + "/README.md"))) {
        if (line.rfind("```", 0) == 0) {
            block = !block;
            continue;
        }
        if (!block) {
            prose += line + "\n";
            continue;
        }
        const std::string code = std::regex_replace(line, std::regex("\\s{2,}#.*$"), "");
        if (!command_line(code).empty()) found.insert(command_line(code));
    }
    // Inline lines: the program and an option, no placeholders.
    const std::regex inline_code("`([^`\n]+)`");
    for (std::sregex_iterator it(prose.begin(), prose.end(), inline_code), end; it != end; ++it) {
        const std::string code = (*it)[1];
        const std::vector<std::string> words = words_of(code);
        if (words.size() < 2 || words[1][0] != '-' || code.find('[') != std::string::npos) continue;
        if (!command_line(code).empty()) found.insert(command_line(code));
    }
}

void from_manual(const std::string& page, std::set<std::string>& found) {
    bool example = false;
    for (std::string line : lines_of(cli::read_file(kSource + "/man/" + page))) {
        if (line.rfind(".EX", 0) == 0 || line.rfind(".EE", 0) == 0) {
            example = line[2] == 'X';
            continue;
        }
        if (!example) continue;
        line = std::regex_replace(line, std::regex("\\\\-"), "-");
        line = std::regex_replace(line, std::regex("\\\\&"), "");
        if (!command_line(line).empty()) found.insert(command_line(line));
    }
}

// The indented command lines of the DOS and UEFI texts, without the words
// that explain them beside.
void from_dos_text(std::set<std::string>& found) {
    for (const char* text : {"/packaging/KSFLASH.TXT", "/packaging/KSFLASH-UEFI.TXT"}) {
        for (const std::string& line : lines_of(cli::read_file(kSource + text))) {
            if (line.rfind("    ", 0) != 0) continue;
            const size_t start = line.find_first_not_of(' ');
            const std::string code =
                start == std::string::npos ? "" : line.substr(start, line.find("   ", start) - start);
            if (!command_line(code).empty()) found.insert(command_line(code));
        }
    }
}

// The screens' example lines and their syntax lines ("-eget autoload
// [binary file] ...").
void from_help_screens(std::set<std::string>& found) {
    for (const char* screen : {"-h", "-advanceuserhelp", "-zerkhelp"}) {
        cli::TempDir dir;
        const cli::Result r = cli::run(KSFLASH_BIN, {screen}, {}, "", dir.path());
        const std::string banner = "\r\nksflash v1.0.0.2461\n\n";
        ASSERT_EQ(r.out.rfind(banner, 0), 0u) << screen;
        for (const std::string& line : lines_of(r.out.substr(banner.size()))) {
            const std::vector<std::string> words = words_of(line);
            if (words.empty()) continue;
            if (!command_line(line).empty()) found.insert(command_line(line));
            if (words[0][0] == '-' && line.find('[') != std::string::npos) found.insert(joined(words));
        }
    }
}

std::set<std::string> documented_lines() {
    std::set<std::string> found;
    from_readme(found);
    from_manual("ksflash.1", found);
    from_manual("ksimage.1", found);
    from_dos_text(found);
    from_help_screens(found);
    return found;
}

// The placeholders of the help screens, as a technician fills them in.
std::string filled_in(std::string line) {
    const std::pair<const char*, const char*> fills[] = {{"[binary file]", "SAVED.BIN"},
                                                         {"[Binary File]", "image.bin"},
                                                         {"[DeviceId]", "5D07"},
                                                         {"[adapter_idx]", "0"},
                                                         {"[cli command]", "help"}};
    for (const auto& [placeholder, value] : fills) {
        for (size_t at; (at = line.find(placeholder)) != std::string::npos;) line.replace(at, strlen(placeholder), value);
    }
    return line;
}

// The folder every line runs in: the files the documents name, and an
// emulated PC.
class Bench {
public:
    Bench() {
        image("demo.img");
        image("IMAGE");
        image("IMAGE.BIN");
        for (const char* name : {"DATA", "DATA.BIN", "boot.img", "image.bin"}) write(name, cli::random_bytes(0x1000, 21));
        write("SAVED.BIN", kAutoload);
        tool({"rom", "-o", "OPROM.BIN", "--vendor-id", "0x1E5B", "--device-id", "0x5D07", "--pcir-offset", "0x1C"});
        one_adapter();
    }

    // One 5D07 whose chip holds autoload data at 0 and random bytes after.
    void one_adapter() { use(json::array({adapter("5D07", "flash0.bin", 2)})); }
    // The same chip, an option ROM at 0.
    void rom_at_0() {
        one_adapter();
        std::string chip = read("flash0.bin");
        const std::string rom = read("OPROM.BIN");
        write("flash0.bin", chip.replace(0, rom.size(), rom));
    }
    // A 5D03 beside two 5D07, the second at device 1.
    void two_identifiers() {
        json second = adapter("5D07", "flash2.bin", 4);
        second["device"] = 1;
        use(json::array({adapter("5D07", "flash0.bin", 2), adapter("5D03", "flash1.bin", 3), second}));
    }
    // The family-3 adapter of the manual page's machine file.
    void parallel() {
        parallel_ = true;
        write("boot.bin", cli::random_bytes(0x400000, 22));
        use(json::array({{{"device_id", "3C21"},
                          {"interface", "parallel"},
                          {"parallel", {{{"cs", 3}, {"id", "8916"}, {"contents", "boot.bin"}}}}}}));
    }
    // A copy of the program named `name`: prepared with "--sfx", the image
    // appended, and armed, as far as `steps` goes.
    void self_flash_copy(const std::string& name, int steps) {
        copy_ = dir_ / name;
        fs::copy_file(cli::under_test(KSFLASH_BIN), copy_);
        fs::permissions(copy_, fs::perms(0755));
        if (steps >= 1) {
            EXPECT_EQ(run(copy_.string(), {"--sfx"}).out, "size wroted");
        }
        if (steps >= 2) {
            std::ofstream(copy_, std::ios::binary | std::ios::app) << read("demo.img");
        }
        if (steps >= 3) {
            EXPECT_EQ(run(copy_.string(), {}).out, "got parasite");
        }
    }

    cli::Result run(const std::string& program, const std::vector<std::string>& args, const std::string& keys = "") {
        auto r = cli::run(program, args, {{"KSFLASH_MACHINE", machine_.string()}}, keys, dir_.path());
        r.out = cli::without_progress(r.out);
        return r;
    }
    const fs::path& copy() const { return copy_; }
    bool parallel_machine() const { return parallel_; }

private:
    const std::string kAutoload = std::string("\xA5\xA5\xA5\xA5\x07\x00\x10\x00\xFF\xFF\xFF\xFF\x07\x02\x00\x00", 16);

    json adapter(const std::string& device, const std::string& contents, int bus) {
        write(contents, kAutoload.substr(0, 12) + cli::random_bytes(0x100000 - 12, uint32_t(bus)));
        return {{"device_id", device}, {"bus", bus}, {"flash", {{"jedec", "C22014"}, {"contents", contents}}}};
    }
    void image(const std::string& name) {
        const json manifest = {
            {"sections",
             {{{"name", "FIRMWARE"}, {"flash_offset", "0x40000"}, {"placement", "marker"}, {"fill", "5A"},
               {"size", 0x100}},
              {{"name", "HW_CONFIG"},
               {"flash_offset", "image"},
               {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {"5D07"}}}})}}}}};
        write(name + ".json", manifest.dump());
        tool({"build", name + ".json", "-o", name});
    }
    void tool(const std::vector<std::string>& args) {
        auto r = cli::run_one(KSIMAGE_BIN, args, {}, "", dir_.path());
        EXPECT_EQ(r.status, 0) << r.err;
    }
    void use(const json& adapters) { machine_ = cli::write_machine(dir_.path(), {{"adapters", adapters}}); }
    std::string read(const std::string& name) const { return cli::read_file(dir_ / name); }
    void write(const std::string& name, const std::string& bytes) const { cli::write_file(dir_ / name, bytes); }

    cli::TempDir dir_;
    fs::path machine_;
    fs::path copy_;
    bool parallel_ = false;
};

struct Row {
    std::function<void(Bench&)> setup;  // the machine, or the self-flash copy, the line needs
    std::string keys;                   // the answers a technician types
    int status;
    std::string shows;                  // a line of what the run prints
};

const std::string kUsage = " -eget autoload [binary file] -did [DeviceId] -aid [adapter_idx]\n";
const std::string kListed = "Location:  02:00.0 \n";
const std::string kFlashed = "\nFlashed Successful!!\n";
const std::string kRawWritten = "Data is flashed perfectly!!\n";
const std::string kSecond5D07 = "DevId:        5D07 DevFunc:        08 Bus:            04 \n";
const std::string kSetDone = "Data comparison succeeded\n";
std::string unknown(const std::string& word) { return "Unknown word " + word + " on the command line!!\n"; }

void none(Bench&) {}
void parallel(Bench& b) { b.parallel(); }
void two_identifiers(Bench& b) { b.two_identifiers(); }
std::function<void(Bench&)> copy(const std::string& name, int steps) {
    return [=](Bench& b) { b.self_flash_copy(name, steps); };
}

// Keyed by the line as the documents show it. The advanced screen's
// commands that no command serves (-eeget, -eeset, a cli command) end at
// their first unknown word.
const std::map<std::string, Row>& rows() {
    static const std::map<std::string, Row> table = {
        {"build/default/ksflash -h", {none, "", 0, kUsage}},
        {"build/default/ksflash -l", {none, "", 0, kListed}},
        {"ksflash -h", {none, "", 0, kUsage}},
        {"ksflash-sim -h", {none, "", 0, kUsage}},
        {"ksflash-sim-lab -h", {none, "", 0, kUsage}},
        {"ksflash -l", {none, "", 0, kListed}},
        {"ksflash-sim -l", {none, "", 0, kListed}},
        {"ksflash IMAGE -newImg", {none, "y", 0, kFlashed}},
        {"ksflash -erase -y -offset 10000", {none, "", 2, unknown("-offset")}},
        {"ksflash -erase -y -off 10000 -size 20000", {none, "", 0, "Erase at 00010000\n"}},
        {"ksflash DATA -forcedid 5D07 -raw -y", {none, "", 0, kRawWritten}},
        {"ksflash DATA -forcedid 5D07 -raw -aid 1 -y", {two_identifiers, "", 0, kSecond5D07}},
        {"ksflash demo.img -newImg -y", {none, "", 0, kFlashed}},
        {"ksflash demo.img -newImg -d -v -y", {none, "", 0, "Current Image Version is         "}},
        {"ksflash-lab -erase -cs 3 -y", {parallel, "", 0, "Erase at 00000000\n"}},
        {"ksflash-sim-lab -erase -cs 3 -y", {parallel, "", 0, "Erase at 00000000\n"}},
        {"ksflash-lab -reset -l", {parallel, "", 0, "reset target device!!\n"}},
        {"ksflash-sim-lab -reset -l", {parallel, "", 0, "reset target device!!\n"}},
        {"ksflash-lab boot.img -forcedid 3C21 -raw -cs 3 -off 40000", {parallel, "y", 0, kRawWritten}},
        {"ksflash-sim-lab boot.img -forcedid 3C21 -raw -cs 3 -off 40000", {parallel, "y", 0, kRawWritten}},
        {"./update --sfx", {copy("update", 0), "", 0, "size wroted"}},
        {"./update", {copy("update", 2), "", 0, "got parasite"}},
        {"./update -newImg -y", {copy("update", 3), "", 0, kFlashed}},
        {"UPDATE --sfx", {copy("UPDATE", 0), "", 0, "size wroted"}},
        {"UPDATE", {copy("UPDATE", 2), "", 0, "got parasite"}},
        {"KSFLASH -l", {none, "", 0, kListed}},
        {"KSFLASH -h", {none, "", 0, kUsage}},
        {"KSFLASH -advanceuserhelp", {none, "", 0, "General Use of -eeget and -eeset commands:\n"}},
        {"KSFLASH -zerkhelp", {none, "", 0, " Options for Zerk:\n"}},
        {"KSFLASH --version", {none, "", 0, "ksflash 1.0.0.2461\n"}},
        {"KSFLASH IMAGE.BIN -newImg", {none, "y", 0, kFlashed}},
        {"KSFLASH IMAGE.BIN -newImg -y", {none, "", 0, kFlashed}},
        {"KSFLASH IMAGE.BIN -newImg -d -v -y", {none, "", 0, "Current Image Version is         "}},
        {"KSFLASH OPROM.BIN -forcedid 5D07 -off 18000", {none, "y", 0, "\nBIOS flashed successful!!\n"}},
        {"KSFLASH DATA.BIN -forcedid 5D07 -raw -off 40000", {none, "y", 0, kRawWritten}},
        {"KSFLASH DATA.BIN -forcedid 5D07 -raw -aid 1 -off 40000", {two_identifiers, "y", 0, kSecond5D07}},
        {"KSFLASH -bkup -name BACKUP.BIN", {[](Bench& b) { b.rom_at_0(); }, "", 0, "\ncomplete!!\n"}},
        {"KSFLASH -bkup -raw -did 5D07 -len 100000 -name ALL.BIN", {none, "", 0, "\ncomplete!!\n"}},
        {"KSFLASH -erase", {none, "y", 0, "Erase at 00000000\n"}},
        {"KSFLASH -erase -y -off 10000 -size 20000", {none, "", 0, "Erase at 00010000\n"}},
        {"KSFLASH -eget autoload SAVED.BIN -did 5D07 -aid 0", {none, "", 0, "\ncomplete!!\n"}},
        {"KSFLASH -eset autoload SAVED.BIN -did 5D07 -aid 0", {none, "y", 0, kSetDone}},
        {"-eget autoload [binary file] -did [DeviceId] -aid [adapter_idx]", {none, "", 0, "\ncomplete!!\n"}},
        {"-eset autoload [binary file] -did [DeviceId] -aid [adapter_idx]", {none, "y", 0, kSetDone}},
        {"ksflash [Binary File] -raw -did 3C21 -cs 3 -off 0x40000", {parallel, "y", 0, kRawWritten}},
        {"-eeget autoload [binary file] -did [DeviceId] -aid [adapter_idx]", {none, "", 2, unknown("autoload")}},
        {"-eeset autoload [binary file] -did [DeviceId] -aid [adapter_idx]", {none, "", 2, unknown("autoload")}},
        {"ksflash -eeget autoload [binary file] -aid 0 -did 5D07", {none, "", 2, unknown("autoload")}},
        {"ksflash -eeset autoload [binary file] -aid 0 -did 5D07", {none, "", 2, unknown("autoload")}},
        {"-cli [cli command]", {none, "", 2, unknown("help")}},
        {"ksflash -cli help sasaddr", {none, "", 2, unknown("help")}},
        {"ksflash -cli sasaddr -g", {none, "", 2, unknown("sasaddr")}},
    };
    return table;
}

TEST(DocumentedLines, EveryLineShownHasARow) {
    const std::set<std::string> shown = documented_lines();
    for (const std::string& line : shown) EXPECT_TRUE(rows().count(line)) << "a line without a row: " << line;
    for (const auto& [line, row] : rows()) EXPECT_TRUE(shown.count(line)) << "a row whose line is not shown: " << line;
}

TEST(DocumentedLines, EveryLineRunsAsPrinted) {
    for (const auto& [line, row] : rows()) {
        SCOPED_TRACE(line);
        Bench b;
        row.setup(b);
        std::vector<std::string> words = words_of(filled_in(line));
        const std::string program = words[0];
        words.erase(words.begin());
        // The help screens' syntax lines name no program: they are the
        // shipped program's. A family-3 adapter is in the laboratory table
        // only, so the codename screen's example runs there.
        if (!kShipped.count(program) && !kLab.count(program) && !kCopies.count(program))
            words.insert(words.begin(), program);
        const std::string binary = kCopies.count(program)                 ? b.copy().string()
                                   : kLab.count(program) || b.parallel_machine() ? KSFLASH_LAB_BIN
                                                                           : KSFLASH_BIN;
        const cli::Result r = b.run(binary, words, row.keys);
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        EXPECT_NE(r.out.find(row.shows), std::string::npos) << r.out;
        if (row.status != 2) {
            EXPECT_EQ(r.out.find("Unknown word"), std::string::npos) << r.out;
        }
    }
}

}  // namespace
