// Runs that write nothing of what was asked say why in one line and end
// with a status a batch file can test: 1 refused or failed, 2 usage, 3 a
// machine file the emulated PC cannot use, 4 declined at the question. One
// row per way a run used to end with status 0, or hang, with nothing done.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/cli_harness.h"
#include "cli/report_check.h"

namespace {

using nlohmann::json;

// Runs the flashing programs as child processes against emulated PCs and checks their exit status,
// console text, error text and the chip bytes left behind. Each test builds a Bench, a temporary
// folder holding a machine file and random chip contents, and most of them run a binary through
// it. A table of rows drives the failure cases: a row's setup first creates files and returns the
// command line, then the chip is read, the program runs, and the chip must be unchanged. The later
// tests check the opposite side, runs that succeed and must change exactly the expected bytes or
// print the expected text.
const std::string kStart = "\nksflash v1.0.0.2461\n\n";
const std::string kLabStart = "\nksflash-lab v1.0.0.2461\n\n";
// Expected before the messages of rows that get as far as the adapter, so its place in a tail also
// shows how far the run went before it stopped.
const std::string kProbe = "Turn off CPU access\n";
const std::string kFailed = "\nFlash Failed!!\n";
const std::string kToFile = "Write to file instead of SPI flash... \n";
constexpr uint32_t kChipSize = 0x100000;

using cli::random_bytes;

// A folder with an emulated PC whose chips hold random bytes, so that any
// write shows.
class Bench {
public:
    // Every bench starts with one adapter on flash0.bin; a later use() replaces the machine but
    // leaves that chip file in the folder, which the autoload row relies on.
    Bench() { use(json::array({adapter("5D07", "flash0.bin")})); }

    // Creates the chip file as a side effect and returns only the JSON that refers to it; the
    // machine changes when use() gets that JSON.
    json adapter(const std::string& device, const std::string& contents, const std::string& vendor = "1E5B") {
        // The seed is the name's length plus the device's fourth character, so contents are
        // repeatable: "flash0.bin" with "5D07" gives 10 + 55 = 65. Two benches therefore start
        // with equal chips, and flash0.bin and flash1.bin of one device hold the same bytes. The
        // device string needs at least four characters.
        write(contents, random_bytes(kChipSize, unsigned(contents.size() + device[3])));
        return {{"device_id", device}, {"vendor_id", vendor}, {"flash", {{"jedec", "C22014"}, {"contents", contents}}}};
    }
    // A family-3 adapter whose one chip sits at chip select 3.
    json parallel_adapter() {
        write("boot.bin", random_bytes(0x400000, 3));
        return {{"device_id", "3C21"},
                {"interface", "parallel"},
                {"parallel", {{{"cs", 3}, {"id", "8916"}, {"contents", "boot.bin"}}}}};
    }
    void use(json adapters) { machine_ = cli::write_machine(dir_.path(), {{"adapters", adapters}}).string(); }
    void use_machine_file(const std::string& path) { machine_ = path; }

    cli::Result run(const std::vector<std::string>& args, const std::string& keys = "", bool lab = false) {
        cli::EnvOverrides env{{"KSFLASH_MACHINE", machine_},
                              {"KSFLASH_SIM_STATS", (dir_ / "stats.json").string()},
                              {"KSFLASH_REPORT", "RUN.JSN"}};
        auto r = cli::run(lab ? KSFLASH_LAB_BIN : KSFLASH_BIN, args, env, keys, dir_.path());
        r.out = cli::without_progress(r.out);
        return r;
    }

    std::string file(const std::string& name, const std::string& bytes) {
        write(name, bytes);
        return name;
    }
    std::string fifo(const std::string& name) {
        EXPECT_EQ(mkfifo((dir_ / name).c_str(), 0644), 0);
        return name;
    }
    std::string folder(const std::string& name) {
        std::filesystem::create_directories(dir_ / name);
        return name;
    }
    // A sectioned image made by ksimage: one FIRMWARE section of the fill,
    // for the device.
    std::string image(const std::string& name, const std::string& fill, const std::string& device = "5D07") {
        return image_of(name, {{"sections",
                             {{{"name", "FIRMWARE"}, {"flash_offset", "0x40000"}, {"placement", "marker"},
                               {"fill", fill}, {"size", 0x100}},
                              {{"name", "HW_CONFIG"},
                               {"flash_offset", "image"},
                               {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {device}}}})}}}}});
    }
    std::string image_of(const std::string& name, const json& manifest) {
        write(name + ".json", manifest.dump());
        auto r = cli::run_one(KSIMAGE_BIN, {"build", name + ".json", "-o", name}, {}, "", dir_.path());
        EXPECT_EQ(r.status, 0) << r.err;
        return name;
    }

    std::string read(const std::string& name) const { return cli::read_file(dir_ / name); }
    void write(const std::string& name, const std::string& bytes) const { cli::write_file(dir_ / name, bytes); }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    cli::TempDir dir_;
    std::string machine_;
};

using Args = std::vector<std::string>;

// A raw backup of 0x100 bytes into the file.
Args backup_to(const std::string& file) { return {"-bkup", "-raw", "-did", "5D07", "-len", "100", "-name", file}; }

// The first of two equal options counts: more comes before the defaults.
std::vector<std::string> raw_write(const std::string& file, std::vector<std::string> more = {}) {
    // With more = {"-off", "FF800"} the line becomes: file -forcedid 5D07 -raw -off FF800 -off
    // 8000 -y, and FF800 is used. The closing -y answers the question in advance, so a row that
    // must be asked builds its own arguments.
    std::vector<std::string> args{file, "-forcedid", "5D07", "-raw"};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"-off", "8000", "-y"});
    return args;
}

// Autoload data as -eget saves it: the signature, entries, the end word.
const std::string kAutoload("\xA5\xA5\xA5\xA5\x11\x11\x11\x11\x22\x22\x22\x22\xFF\xFF\xFF\xFF", 16);

// A mistyped word is refused before the hardware is touched: the line
// that names it follows the banner.
std::string unknown(const std::string& word) { return kStart + "Unknown word " + word + " on the command line!!\n"; }

// One expected failure. Console and error text are compared only at their ends, so an empty tail
// or err accepts whatever was printed there. The lab flag picks the binary and also which chip
// file is compared: boot.bin for the laboratory binary, flash0.bin otherwise.
struct Row {
    const char* why;
    // A function rather than a ready list, because the files can be created only once the row's
    // own bench exists.
    std::function<Args(Bench&)> setup;  // the files of the run and its command line
    int status;
    std::string tail;  // the console text ends with it
    std::string err = "";
    std::string keys = "";
    bool lab = false;
    // Largest file size in bytes allowed during the run; the default sets no limit.
    rlim_t file_limit = RLIM_INFINITY;
};

// The erase command's line with one word mistyped: each of them used to
// erase the whole chip.
Row typo(const char* why, const Args& args, const std::string& word) {
    return {why, [=](Bench&) { return args; }, 2, unknown(word)};
}

std::vector<Row> rows() {
    const std::string raw_data = random_bytes(0x1000, 9);
    const std::string refused = "is not a regular file!!\n";
    const std::string prompt = "Press \"Y\" to start, other to skip..\n";
    auto eset = [](const std::string& file) { return Args{"-eset", "autoload", file, "-did", "5D07", "-y"}; };
    return {
        typo("-offset", {"-erase", "-y", "-offset", "10000"}, "-offset"),
        typo("-sz", {"-erase", "-y", "-sz", "1000"}, "-sz"),
        typo("-off joined to its value", {"-erase", "-y", "-off10000"}, "-off10000"),
        typo("-Off", {"-erase", "-y", "-Off", "10000"}, "-Off"),
        typo("--off", {"-erase", "-y", "--off", "10000"}, "--off"),
        typo("-off=", {"-erase", "-y", "-off=10000"}, "-off=10000"),
        typo("the dash forgotten", {"-erase", "-y", "off", "10000"}, "off"),
        {"-of on a raw write, which wrote at offset 0 over the autoload",
         [=](Bench& b) { return Args{b.file("DATA", raw_data), "-forcedid", "5D07", "-raw", "-y", "-of", "8000"}; }, 2,
         unknown("-of")},
        {"--off on a raw write",
         [=](Bench& b) { return Args{b.file("DATA", raw_data), "-forcedid", "5D07", "-raw", "-y", "--off", "8000"}; },
         2, unknown("--off")},
        // Unknown mode letters, "-D" meant as "-d" (write nothing) among them:
        // the full update used to be written.
        {"-q", [](Bench& b) { return Args{b.image("new.img", "5A"), "-newImg", "-q", "-y"}; }, 2, unknown("-q")},
        {"/q", [](Bench& b) { return Args{b.image("new.img", "5A"), "-newImg", "/q", "-y"}; }, 2, unknown("/q")},
        {"-z", [](Bench& b) { return Args{b.image("new.img", "5A"), "-newImg", "-z", "-y"}; }, 2, unknown("-z")},
        {"-D", [](Bench& b) { return Args{b.image("new.img", "5A"), "-newImg", "-D", "-y"}; }, 2, unknown("-D")},
        {"an image whose HW_CONFIG supports no adapter present",
         [](Bench& b) { return Args{b.image("other.img", "5A", "5D08"), "-newImg", "-y"}; }, 1,
         "Input ROM didn't support current adapter.\n" + kFailed},
        {"-cs naming no flash",
         [=](Bench& b) {
             b.use(json::array({b.parallel_adapter()}));
             return Args{b.file("raw.bin", raw_data), "-forcedid", "3C21", "-raw", "-cs", "2", "-y"};
         },
         1, "Skip adapter 0 which didn't contain known flash chip\n" + kFailed, "", "", true},
        {"a controller that never answers",
         [=](Bench& b) {
             json hung = b.adapter("5D07", "flash0.bin");
             hung["faults"] = {{"controller_hang", true}};
             b.use(json::array({hung}));
             return raw_write(b.file("raw.bin", raw_data));
         },
         1, "664 timeout\n664 timeout\n664 timeout\nThe flash controller did not answer!!\n"},
        {"an empty raw file", [](Bench& b) { return raw_write(b.file("empty.bin", "")); }, 1,
         "empty.bin is empty!!\n" + kFailed},
        {"an image with no section",
         [](Bench& b) { return Args{b.image_of("none.img", {{"sections", json::array()}}), "-newImg", "-y"}; }, 1, "Image section_count 0 of the header names no section!!\n" + kFailed},
        {"loader patch mode without its file, which ended as done",
         [](Bench& b) { return Args{b.image("new.img", "5A"), "-newImg", "-m", "-y"}; }, 1,
         "Loader patch mode needs its file: -m FILE!!\n" + kFailed},
        {"-eset of an empty file", [=](Bench& b) { return eset(b.file("empty.bin", "")); }, 1,
         "empty.bin has no autoload signature!!\n"},
        {"-eset of a file without the signature",
         [=](Bench& b) { return eset(b.file("al.bin", std::string(4, '\0') + kAutoload.substr(4))); }, 1,
         "al.bin has no autoload signature!!\n"},
        {"-eset of a file without the end word",
         [=](Bench& b) { return eset(b.file("al.bin", kAutoload.substr(0, 12))); }, 1,
         "al.bin has no autoload end word!!\n"},
        {"-eset asks, and the end of the input is no",
         [](Bench& b) { return Args{"-eset", "autoload", b.file("al.bin", kAutoload), "-did", "5D07"}; }, 4,
         "Autoload image size = 0x10\n" + prompt + "Flash Cancelled!!\n"},
        {"an offset over range", [=](Bench& b) { return raw_write(b.file("raw.bin", raw_data), {"-off", "FF800"}); },
         1, "Offset is over range : 1046528!!\n" + kFailed},
        {"an offset of 2^31 prints as the unsigned number it is",
         [=](Bench& b) { return raw_write(b.file("raw.bin", raw_data), {"-off", "80000000"}); }, 1,
         "Offset is over range : 2147483648!!\n" + kFailed},
        {"-aid 5", [=](Bench& b) { return raw_write(b.file("raw.bin", raw_data), {"-aid", "5"}); }, 1,
         kProbe + "Adapter 5 is not exist!!\n" + kFailed},
        {"-aid 1 with one adapter", [=](Bench& b) { return raw_write(b.file("raw.bin", raw_data), {"-aid", "1"}); }, 1,
         kProbe + "Adapter 1 is not exist!!\n" + kFailed},
        {"the question declined",
         [=](Bench& b) { return Args{b.file("raw.bin", raw_data), "-forcedid", "5D07", "-raw"}; }, 4,
         "Press \"Y\" to start, other to skip..\nFlash Cancelled!!\n", "", "n"},
        {"the full image's question declined", [](Bench& b) { return Args{b.image("new.img", "5A"), "-newImg"}; }, 4,
         "\nPress \"Y\" to start, other to skip..\nFlash Cancelled!!\n", "", "q"},
        {"a backup whose file cannot be created", [](Bench&) { return backup_to("none/b.bin"); }, 1,
         "File none/b.bin could not be created!!\n"},
        {"-erase -cs 2 on a parallel adapter without a chip there",
         [](Bench& b) {
             b.use(json::array({b.parallel_adapter()}));
             return Args{"-erase", "-cs", "2", "-y"};
         },
         1, "---------------------------\nNo related flash info!!\n", "", "", true},
        {"-p where the flash cannot be protected",
         [=](Bench& b) { return raw_write(b.file("raw.bin", raw_data), {"-p"}); }, 1,
         kProbe + "Adapter 0 cannot protect its flash, -p is refused!!\n" + kFailed},
        {"a folder as the raw file", [](Bench& b) { return raw_write(b.folder("sub")); }, 1, "sub " + refused},
        {"an autoload set that does not read back",
         [=](Bench& b) {
             b.use(json::array({{{"device_id", "5D07"},
                                 {"flash", {{"jedec", "C22014"}, {"contents", "flash0.bin"}}},
                                 {"faults", {{"erase_fail", {"0x0"}}}}}}));
             return eset(b.file("al.bin", kAutoload));
         },
         1, "Autoload image size = 0x10\n" + prompt + "Flash write failed (-1)\ndone\n"},
        {"the device file of -o that the disk cannot hold",
         [=](Bench& b) { return raw_write(b.file("raw.bin", raw_data), {"-o", "64K"}); }, 1,
         kToFile + "fwrite x\nFlash interface hardware initial failed!!\n",
         "write fail.: cannot write 0f6ffc79\n", "", false, 0x8000},
        {"a read-out the disk cannot hold",
         [](Bench& b) { return Args{b.image("new.img", "5A"), "-newImg", "-r", "-y"}; }, 1,
         "File imag_rb.bin could not be created!!\n" + kFailed, "", "", false, 0x40000},
        {"a sectioned image without -newImg (one letter's case wrong)",
         [](Bench& b) { return Args{b.image("demo.img", "5A"), "-newimg", "-y"}; }, 1,
         "demo.img is a flash image; write it with -newImg\n" + kFailed},
        {"-erase -size 0", [](Bench&) { return Args{"-erase", "-size", "0", "-y"}; }, 1,
         kProbe + "Erase size 0 is an empty range!!\n"},
        {"-erase -off 41000 -size 0",
         [](Bench&) { return Args{"-erase", "-off", "41000", "-size", "0", "-y"}; }, 1,
         kProbe + "Erase size 0 is an empty range!!\n"},
        {"a pipe as the image", [](Bench& b) { return Args{b.fifo("pipe.img"), "-newImg", "-y"}; }, 1,
         "pipe.img " + refused},
        {"a pipe as the raw file", [](Bench& b) { return raw_write(b.fifo("pipe.bin")); }, 1, "pipe.bin " + refused},
        {"a pipe as the backup file", [](Bench& b) { return backup_to(b.fifo("out.bin")); }, 1, "out.bin " + refused},
        {"a pipe as the machine file",
         [](Bench& b) {
             b.use_machine_file((b.path() / b.fifo("machine.pipe")).string());
             return Args{"-l"};
         },
         3, "", "machine file PATH/machine.pipe: is not a regular file\n"},
        {"/dev/zero as the machine file",
         [](Bench& b) {
             b.use_machine_file("/dev/zero");
             return Args{"-l"};
         },
         3, "", "ksflash: machine file /dev/zero: is not a regular file\n"},
        {"-o of 2048M", [=](Bench& b) { return raw_write(b.file("raw.bin", raw_data), {"-o", "2048M"}); }, 1,
         kToFile + "Size 2048M of -o is too large, the file must stay below 2048M\n"},
        {"-o beyond 4 GiB", [=](Bench& b) { return raw_write(b.file("raw.bin", raw_data), {"-o", "4097M"}); }, 1,
         kToFile + "Size 4097M of -o is too large, the file must stay below 2048M\n"},
        {"a raw file of 2 GiB",
         [](Bench& b) {
             b.write("big.bin", "");
             std::filesystem::resize_file(b.path() / "big.bin", 0x80000000);
             return raw_write("big.bin");
         },
         1, "big.bin is too large!!\n"},
        // The device file's reports are the program's words on both binaries.
        {"a read past the end of the device file",
         [](Bench&) {
             Args args = backup_to("b.bin");
             args.insert(args.end(), {"-o", "0"});
             return args;
         },
         1, "Read failed at 0!!\n", "seek fail: cannot read 0f6ffc79\n"},
    };
}

// The run's report says what the console and the chips say: the status,
// the line that said why (the emulated PC's own on standard error), no
// byte written, and a refusal that erased nothing either.
void check_report(const Bench& b, const cli::Result& r, int status) {
    const json report = report::read(b.path() / "RUN.JSN");
    if (!report.is_object()) return;
    EXPECT_EQ(report["status"], status);
    const std::string result = report["result"];
    if (status == 1) {
        EXPECT_TRUE(result == "refused" || result == "failed") << result;
    } else {
        EXPECT_EQ(result, status == 4 ? "declined" : status == 3 ? "failed" : "refused");
    }
    std::string said = status == 3 ? r.err : r.out;
    if (status != 3 && said.size() >= kFailed.size() && said.substr(said.size() - kFailed.size()) == kFailed)
        said.resize(said.size() - kFailed.size());
    while (!said.empty() && said.back() == '\n') said.pop_back();
    said = said.substr(said.rfind('\n') + 1).substr(0, 80);
    EXPECT_EQ(report["line"], said.empty() ? json(nullptr) : json(said));
    for (const json& a : report["adapters"]) {
        EXPECT_EQ(a["bytes_written"], 0) << a.dump();
        if (a["result"] == "refused") {
            EXPECT_EQ(a["bytes_erased"], 0) << a.dump();
        }
        if (status == 2) {
            EXPECT_EQ(a["result"], nullptr) << "a command line that cannot be read reaches no adapter";
        }
        if (!a["result"].is_null()) {
            EXPECT_TRUE(a["line"].is_string()) << a.dump();
        }
    }
}

TEST(HonestResults, RunsThatWriteNothingSayWhyAndFail) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.why);
        Bench b;
        const std::vector<std::string> args = row.setup(b);
        const std::string flash = b.read(row.lab ? "boot.bin" : "flash0.bin");
        cli::Result r{};
        {
            cli::FileSizeLimit limit(row.file_limit);
            r = b.run(args, row.keys, row.lab);
        }
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        ASSERT_GE(r.out.size(), row.tail.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - row.tail.size()), row.tail) << r.out;
        std::string err = cli::both::moved(r.err, b.path().string(), "PATH");
        EXPECT_EQ(err.substr(err.size() < row.err.size() ? 0 : err.size() - row.err.size()), row.err);
        EXPECT_TRUE(b.read(row.lab ? "boot.bin" : "flash0.bin") == flash) << "the flash was changed";
        if (std::filesystem::exists(b.path() / "none.img")) {
            EXPECT_EQ(cli::run_one(KSIMAGE_BIN, {"info", "none.img"}, {}, "", b.path()).status, 1) << "ksimage agrees";
        }
        // A command line that cannot be read stops before the emulated PC starts.
        if (row.status == 2) {
            EXPECT_FALSE(std::filesystem::exists(b.path() / "stats.json"));
        }
        check_report(b, r, row.status);
    }
}

}  // namespace

namespace {

// Help and version answer before any hardware access: a machine file that
// cannot be used is never read.
TEST(HonestResults, HelpAndVersionTouchNoHardware) {
    Bench help;
    // The reference text comes from a bench with a usable machine; the runs below must print the
    // same with a broken one.
    const std::string usage = help.run({"-h"}).out;
    Bench b;
    // A lone brace is not valid JSON. file() returns the bare name, and the insert turns it into
    // the full path.
    b.use_machine_file(b.file("broken.json", "{").insert(0, b.path().string() + "/"));
    for (const char* option : {"--help", "-h"}) {
        auto r = b.run({option});
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_EQ(r.out, usage) << option;
        EXPECT_EQ(r.err, "") << option;
    }
    for (const char* option : {"--version", "-V"}) {
        // The folder has no image.bin, so the option must be answered before the image is opened.
        auto r = b.run({"image.bin", option});
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_EQ(r.out, "ksflash 1.0.0.2461\n") << option;
    }
    // run() names stats.json as the emulated PC's statistics file, so its absence is taken as
    // proof that the PC never started.
    EXPECT_FALSE(std::filesystem::exists(b.path() / "stats.json")) << "the emulated PC was started";
}

// The image is the file named, in its folder, not one of the same name in
// the current folder.
TEST(HonestResults, ImageIsOpenedByItsNameAsGiven) {
    Bench b;
    // The decoy in the current folder is filled with 0x11 and the one in sub with 0xC3, so the
    // byte found in the flash tells which file was opened.
    b.image("new.img", "11");
    std::filesystem::create_directory(b.path() / "sub");
    b.image("sub/new.img", "C3");
    auto r = b.run({"sub/new.img", "-newImg", "-y"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(b.read("flash0.bin").substr(0x40000, 0x100), std::string(0x100, '\xC3'));
}

// One device identifier under both vendor identifiers is two adapters.
TEST(HonestResults, BothVendorIdentifiersOfOneDeviceAreListed) {
    Bench b;
    // The two chip files need different names so that each adapter has its own; the bus numbers 02
    // and 03 checked below tell the entries apart.
    b.use(json::array({b.adapter("5D07", "flash0.bin", "1E5A"), b.adapter("5D07", "flash1.bin", "1E5B")}));
    auto r = b.run({"-l"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Adapter 0 Info"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Bus:            02 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Adapter 1 Info"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Bus:            03 "), std::string::npos) << r.out;
}

// "-o" on a parallel adapter writes the device file through the parallel
// chip's geometry, and the chip keeps its bytes.
TEST(HonestResults, DeviceFileOfAParallelAdapter) {
    Bench b;
    b.use(json::array({b.parallel_adapter()}));
    const std::string chip = b.read("boot.bin");
    const std::string data = random_bytes(0x1000, 11);
    const Args args{b.file("raw.bin", data), "-forcedid", "3C21", "-raw", "-cs", "3", "-off", "40000", "-y", "-o", "4M"};
    auto r = b.run(args, "", true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Data is flashed perfectly!!\n"), std::string::npos) << r.out;
    // The device file has the size given with -o, 4M or 0x400000 bytes, and reads as erased 0xFF
    // everywhere except the range written at 0x40000.
    std::string expected(0x400000, '\xFF');
    expected.replace(0x40000, data.size(), data);
    EXPECT_TRUE(b.read("0f6ffc79") == expected) << "the device file";
    EXPECT_TRUE(b.read("boot.bin") == chip) << "the chip";

    // Again, from inside one 128 KiB block to inside the next: each run makes
    // the file anew, erased, and only this range is written into it.
    const std::string more = random_bytes(0x1100, 12);
    // 128 KiB is 0x20000, so a block boundary lies at 0x60000. The data starts at 0x5FF80 and ends
    // at 0x61080: 0x80 bytes fall before the boundary and 0x1080 after it.
    const Args again{
        b.file("more.bin", more), "-forcedid", "3C21", "-raw", "-cs", "3", "-off", "5FF80", "-y", "-o", "4M"};
    r = b.run(again, "", true);
    EXPECT_EQ(r.status, 0) << r.out;
    // Starting again from all 0xFF drops the first run's data at 0x40000, so the comparison fails
    // if the program keeps the old file's contents.
    expected.assign(0x400000, '\xFF');
    expected.replace(0x5FF80, more.size(), more);
    EXPECT_TRUE(b.read("0f6ffc79") == expected) << "the device file, written again";
    EXPECT_TRUE(b.read("boot.bin") == chip) << "the chip";
}

// Inputs the program used to refuse although they are safe run and write
// what they ask: "-p" beside the loader patch, which it does not protect,
// and the whole-chip erase of the letter w with a sectioned image named,
// of which nothing is written.
TEST(HonestResults, SafeInputsOnceRefusedRunAsAsked) {
    {
        Bench b;
        const std::string chip = b.read("flash0.bin");
        const std::string patch = random_bytes(0x1000, 14);
        auto r = b.run({b.image("new.img", "5A"), "-newImg", "-m", b.file("patch.bin", patch), "-p", "-y"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Enter Loader Patch mode \nFlashing Loader Patch from file \n"), std::string::npos) << r.out;
        std::string expected = chip;
        expected.replace(0x82000, patch.size(), patch);
        EXPECT_TRUE(b.read("flash0.bin") == expected) << "the loader patch at 82000, and nothing else";
    }
    {
        Bench b;
        auto r = b.run({b.image("new.img", "5A"), "-w", "-y"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Erasing the Whole SPI Chip...Please Wait\nErase at 00000000\n\nBravo!! Erase Successful!!\n"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(b.read("flash0.bin") == std::string(kChipSize, '\xFF')) << "the whole chip erased";
    }
}

// "-aid" counts among the adapters of the identifier given: of two 5D07
// beside a 5D03, "-forcedid 5D07 -aid 1" is the second 5D07, which -l
// lists as adapter 2; the location in both blocks tells it is the same.
TEST(HonestResults, AdapterIndexCountsAmongTheAdaptersOfTheIdentifier) {
    Bench b;
    json first = b.adapter("5D07", "flash0.bin"), other = b.adapter("5D03", "flash1.bin"),
         second = b.adapter("5D07", "flash2.bin");
    first["bus"] = 2;
    other["bus"] = 3;
    second["bus"] = 4;
    second["device"] = 1;
    b.use(json::array({first, other, second}));
    auto list = b.run({"-l"});
    EXPECT_EQ(list.status, 0);
    const size_t listed = list.out.find("Adapter 2 Info");
    ASSERT_NE(listed, std::string::npos) << list.out;
    EXPECT_NE(list.out.find("Location:  04:01.0 \n", listed), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("Location:  03:00.0 \n"), std::string::npos) << list.out;

    const std::string before[] = {b.read("flash0.bin"), b.read("flash1.bin"), b.read("flash2.bin")};
    const std::string data = random_bytes(0x100, 15);
    auto r = b.run({b.file("raw.bin", data), "-forcedid", "5D07", "-raw", "-aid", "1", "-off", "8000", "-y"});
    EXPECT_EQ(r.status, 0) << r.out;
    const size_t block = r.out.find("Adapter 1 Info --------------------------\n"
                                    "DevId:        5D07 DevFunc:        08 Bus:            04 \n");
    ASSERT_NE(block, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Location:  04:01.0 \n", block), std::string::npos) << r.out;
    EXPECT_TRUE(b.read("flash0.bin") == before[0]);
    EXPECT_TRUE(b.read("flash1.bin") == before[1]);
    EXPECT_TRUE(b.read("flash2.bin") == std::string(before[2]).replace(0x8000, data.size(), data));
}

// The codename screen's example, on the laboratory machine, as printed.
TEST(HonestResults, CodenameScreenExampleRunsAsPrinted) {
    Bench b;
    b.use(json::array({b.parallel_adapter()}));
    const std::string data = random_bytes(0x800, 12);
    // There is no -y here, so the "y" passed as keys answers the question; the offset is given
    // with its 0x prefix, unlike in the other tests.
    auto r = b.run({b.file("image.bin", data), "-raw", "-did", "3C21", "-cs", "3", "-off", "0x40000"}, "y", true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(b.read("boot.bin").substr(0x40000, data.size()) == data) << "the chip";
}

// A DOS or BIOS call that leaves the data segments with 64 KiB limits does
// not fault KSFLASH.EXE's next flash access: it enters flat real mode again
// after every such call, and writes what the Linux binary writes.
TEST(HonestResults, FlatRealModeOutlivesACallThatDropsTheLimits) {
    Bench linux_run, dos_run;
    const std::string data = random_bytes(0x1000, 13);
    // Only the name goes into the arguments; the same data is then written into both folders, and
    // both chips start with equal bytes, so the two results can be compared directly.
    const std::vector<std::string> args = raw_write("raw.bin");
    linux_run.file("raw.bin", data);
    dos_run.file("raw.bin", data);
    const auto machine = [](const Bench& b) {
        // Both programs are started without Bench::run, so the machine file that the constructor
        // wrote is named here again.
        return cli::EnvOverrides{{"KSFLASH_MACHINE", (b.path() / "machine.json").string()}};
    };
    auto expected = cli::run_one(KSFLASH_BIN, args, machine(linux_run), "", linux_run.path());
    // The emulator's own options and the program to load come first; what is appended after them
    // is the same command line that the Linux binary received.
    std::vector<std::string> dos_args{"--drop-limits", "--name", "ksflash", KSFLASH_DOS_EXE};
    dos_args.insert(dos_args.end(), args.begin(), args.end());
    auto r = cli::run_one(KSFLASH_DOSPC_BIN, dos_args, machine(dos_run), "", dos_run.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // The DOS program ends its lines with CR LF, so these are converted before the two console
    // texts are compared in full, progress output included.
    EXPECT_EQ(cli::both::crlf_as_lf(r.out), expected.out);
    EXPECT_TRUE(dos_run.read("flash0.bin") == linux_run.read("flash0.bin"));
}

}  // namespace
