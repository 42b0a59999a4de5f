// The README's play for a fleet, run with ansible-playbook against three
// local hosts, each with an emulated machine of its own: one is given an
// image made for another adapter, and the play fails that host alone.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cli/cli_harness.h"
#include "cli/report_check.h"

namespace {

using nlohmann::json;

// The first yaml block of the README's section on fleets.
std::string readme_play() {
    const std::string readme = cli::read_file(std::string(KSFLASH_SOURCE_DIR) + "/README.md");
    const size_t section = readme.find("### Gathering reports from a fleet");
    const size_t start = readme.find("```yaml\n", section);
    const size_t end = readme.find("```\n", start + 8);
    if (section == std::string::npos || start == std::string::npos || end == std::string::npos) return "";
    return readme.substr(start + 8, end - start - 8);
}

std::string ansible_playbook() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        const std::string path = std::string(dir) + "/ansible-playbook";
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

TEST(FleetPlaybook, ThreeHostsOneRefusedAndThePlayFailsThatHostAlone) {
    const std::string playbook = ansible_playbook();
    if (playbook.empty()) GTEST_SKIP() << "fleet playbook: skipped: ansible-playbook not found (Debian's ansible-core)";
    const std::string play = readme_play();
    ASSERT_FALSE(play.empty()) << "no play in the README";
    cli::TempDir dir;
    cli::write_file(dir / "fleet.yml", play);

    json hosts = json::object();
    const char* const supported[] = {"5D07", "5D08", "5D07"};  // host2's image is for another adapter
    for (int h = 1; h <= 3; ++h) {
        const std::string name = "host" + std::to_string(h);
        const cli::fs::path home = dir / name;
        cli::fs::create_directories(home);
        cli::write_file(home / "chip.bin", cli::random_bytes(0x100000, unsigned(h)));
        cli::write_machine(home, {{"adapters", {{{"device_id", "5D07"},
                                                  {"flash", {{"jedec", "C22014"}, {"contents", "chip.bin"}}}}}}});
        const json manifest = {
            {"version", "3.0.1." + std::to_string(100 + h)},
            {"sections",
             {{{"name", "FIRMWARE"}, {"placement", "marker"}, {"flash_offset", "0x40000"}, {"fill", "A5"},
               {"size", 0x1000}},
              {{"name", "HW_CONFIG"},
               {"flash_offset", "image"},
               {"hw_config", json::array({{{"vendors", {"1E5B"}}, {"devices", {supported[h - 1]}}}})}}}}};
        cli::write_file(home / "new.json", manifest.dump());
        ASSERT_EQ(cli::run_one(KSIMAGE_BIN, {"build", "new.json", "-o", "new.img"}, {}, "", home).status, 0);
        hosts[name] = {{"run_dir", home.string()},
                       {"ksflash_environment", {{"KSFLASH_MACHINE", (home / "machine.json").string()}}}};
    }
    const json inventory = {{"adapters",
                             {{"hosts", hosts},
                              {"vars",
                               {{"ansible_connection", "local"},
                                {"ansible_python_interpreter", "/usr/bin/python3"},
                                {"ksflash", cli::under_test(KSFLASH_BIN)}}}}}};
    cli::write_file(dir / "inventory.json", inventory.dump());
    const std::string tmp = (dir / "ansible-tmp").string();
    const cli::Result r = cli::run_one(playbook, {"-i", "inventory.json", "fleet.yml"},
                                       {{"HOME", dir.path().string()},
                                        {"ANSIBLE_LOCAL_TEMP", tmp},
                                        {"ANSIBLE_REMOTE_TEMP", tmp},
                                        {"ANSIBLE_NOCOLOR", "1"},
                                        {"ANSIBLE_RETRY_FILES_ENABLED", "0"}},
                                       "", dir.path(), std::chrono::seconds(300));
    EXPECT_EQ(r.status, 2) << "a failed host fails the play\n" << r.out << r.err;
    for (const auto& [host, failed] : {std::pair{"host1", 0}, std::pair{"host2", 1}, std::pair{"host3", 0}}) {
        const std::regex recap(std::string(host) + R"(\s*: ok=\d+\s+changed=\d+\s+unreachable=0\s+failed=)" +
                               std::to_string(failed) + R"(\s)");
        EXPECT_TRUE(std::regex_search(r.out, recap)) << host << "\n" << r.out;
    }

    // The gathered reports say what each chip holds.
    for (int h = 1; h <= 3; ++h) {
        SCOPED_TRACE(h);
        const json report = report::read(dir / "reports" / ("host" + std::to_string(h) + ".json"));
        if (!report.is_object()) continue;
        const std::string chip = cli::read_file(dir / ("host" + std::to_string(h)) / "chip.bin");
        const json& adapter = report["adapters"][0];
        if (h == 2) {
            EXPECT_EQ(report["status"], 1);
            EXPECT_EQ(adapter["result"], "refused");
            EXPECT_EQ(adapter["line"], "Input ROM didn't support current adapter.");
            EXPECT_TRUE(chip == cli::random_bytes(0x100000, 2)) << "host2's chip untouched";
        } else {
            EXPECT_EQ(report["status"], 0);
            EXPECT_EQ(adapter["result"], "done");
            EXPECT_EQ(adapter["versions_after"]["image"], "3.0.1." + std::to_string(100 + h));
            EXPECT_TRUE(chip.substr(0x40000, 0x1000) == std::string(0x1000, '\xA5')) << "the firmware on the chip";
        }
    }
}

}  // namespace
