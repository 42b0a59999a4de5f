# Turns the compiler's assembly of a library source into code of
# KSFLASH.EXE's library segment, a code segment of its own that the program
# enters through the gate of dos/library.S:
#
# - its text goes to .libtext sections;
# - every function it defines or calls is named lib_NAME, so that a call
#   can only reach a function of the library segment (the link fails on
#   any other) and the program's entry stubs (dos/library-entries.sh) can
#   take the plain names.
#
# Calls and returns inside the segment stay the compiler's near ones.
# Run it with the file named twice: the first pass collects the names.
#   awk -f dos/library.awk file.s file.s > file.library.s

function fail(message) {
    printf "%s:%d: %s\n", FILENAME, FNR, message > "/dev/stderr"
    exit 1
}

# Every name of the set in the text, with lib_ in front.
function rename(text,    out, token) {
    out = ""
    while (match(text, /[A-Za-z_.][A-Za-z0-9_.]*/)) {
        token = substr(text, RSTART, RLENGTH)
        out = out substr(text, 1, RSTART - 1) ((token in named) ? "lib_" token : token)
        text = substr(text, RSTART + RLENGTH)
    }
    return out text
}

FNR == NR {
    if ($1 == ".type" && $3 == "@function") {
        name = $2
        sub(/,$/, "", name)
        named[name] = 1
    }
    if ($1 == ".set") {
        split($2, pair, ",")
        alias[pair[1]] = pair[2]
    }
    # A call or a jump to a name: a function, maybe of another file.
    if ($1 ~ /^(call|j)[a-z]*$/ && $2 ~ /^[A-Za-z_]/) named[$2] = 1
    next
}

FNR == 1 {
    for (a in alias) if (alias[a] in named) named[a] = 1
}

# Texts and file names are left as they are.
$1 ~ /^\.(string|ascii|asciz|file|ident)$/ { print; next }

$1 == ".text" { print "\t.section\t.libtext,\"ax\",@progbits"; next }

$1 == ".section" && $2 ~ /^\.text([.,]|$)/ {
    line = $0
    sub(/\.text/, ".libtext", line)
    print line
    next
}

# The start-up code calls constructors in its own segment.
$1 == ".section" && $2 ~ /^\.(init_array|fini_array|ctors|dtors)/ { fail("a constructor in the library segment") }

{ print rename($0) }
