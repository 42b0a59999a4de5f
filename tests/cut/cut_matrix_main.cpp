// make cut-matrix: every write path cut at 40 points or more, one row each.
//
//   ksflash_cut_matrix [POINTS]     (POINTS: spread points per path, default 40)
#include <cstdio>
#include <cstdlib>

#include "cut/cut_matrix.h"

int main(int argc, char** argv) {
    const int spread = argc > 1 ? std::atoi(argv[1]) : 40;
    std::printf("| path | commands | erases | journal writes | cuts | re-runs with status 0 | chips equal | bytes lost | where |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    std::vector<cut::Row> rows;
    for (const cut::Path& path : cut::paths()) {
        cut::Row row = cut::measure(path, spread, 0);
        std::printf("| %s | %llu | %d | %d | %d | %d | %d | %llu | %s |\n", row.path.c_str(),
                    (unsigned long long)row.commands, row.erases, row.journal_writes, row.cuts, row.reruns_ok, row.equal,
                    (unsigned long long)row.bytes_lost, row.where.empty() ? "-" : row.where.c_str());
        std::fflush(stdout);
        rows.push_back(std::move(row));
    }
    int status = 0;
    for (const cut::Row& row : rows) {
        for (const std::string& failure : row.failures) {
            std::printf("%s: %s\n", row.path.c_str(), failure.c_str());
            status = 1;
        }
    }
    return status;
}
