# Turns the compiler's assembly of a library source (.code16gcc) into code
# of KSFLASH.EXE's library segment, a code segment of its own that the
# program enters with a far call (dos/crt0.S):
#
# - its text goes to .libtext sections;
# - every function it defines or calls is named lib_NAME, so that a call
#   can only reach a function of the library segment (the link fails on
#   any other) and the program's stubs (dos/library-entries.sh) can take
#   the plain names;
# - every call becomes a far call within the segment (CS pushed, then a
#   16-bit near call) and every return a far return: the 4 bytes of the
#   return address stay where a 32-bit near call puts them, so arguments,
#   varargs and the stack agree with the compiler's view.
#
# Run it with the file named twice: the first pass collects the names.
#   awk -f dos/library.awk file.s file.s > file.lib.s

function fail(message) {
    printf "%s:%d: %s\n", FILENAME, FNR, message > "/dev/stderr"
    failed = 1
    exit 1
}

# The mnemonic and the operands of an instruction line.
function split_instruction(line) {
    sub(/^[ \t]+/, "", line)
    mnemonic = line
    operands = ""
    if (match(line, /[ \t]/)) {
        mnemonic = substr(line, 1, RSTART - 1)
        operands = substr(line, RSTART + 1)
        sub(/^[ \t]+/, "", operands)
        sub(/[ \t]+$/, "", operands)
    }
}

function is_call(m) { return m == "call" || m == "calll" }
function is_return(m) { return m == "ret" || m == "retl" }
function is_jump(m) { return m ~ /^j[a-z]+$/ }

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

# A call's target one word of stack further up: the pushed CS is there
# before the target is read.
function past_pushed_cs(target,    displacement) {
    if (target !~ /\(%esp/) return target
    if (!match(target, /^\*-?[0-9]*\(/)) fail("cannot move the stack operand of: call " target)
    displacement = substr(target, 2, RLENGTH - 2)
    return "*" (displacement + 2) substr(target, RLENGTH)
}

FNR == NR {
    if ($1 == ".code16gcc") code16gcc = 1
    if ($1 == ".type" && $3 == "@function") {
        name = $2
        sub(/,$/, "", name)
        named[name] = 1
    }
    if ($1 == ".set") {
        split($2, pair, ",")
        alias[pair[1]] = pair[2]
    }
    split_instruction($0)
    if ((is_call(mnemonic) || is_jump(mnemonic)) && operands ~ /^[A-Za-z_]/) named[operands] = 1
    next
}

FNR == 1 {
    if (!code16gcc) fail("not the compiler's 16-bit assembly (.code16gcc)")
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

$1 == ".section" && $2 ~ /^\.(init_array|fini_array|ctors|dtors)/ { fail("a constructor: the program would call it with a near call") }

{
    split_instruction($0)
    if (is_call(mnemonic)) {
        target = operands
        if (target ~ /^\*%e[a-z]+$/) target = "*%" substr(target, 4)
        else if (target ~ /^\*/) target = past_pushed_cs(target)
        print "\tpushw\t%cs"
        print "\tcallw\t" rename(target)
        next
    }
    if (is_return(mnemonic)) {
        print "\tlretw" (operands != "" ? "\t" operands : "")
        next
    }
    if (mnemonic ~ /^(lcall|ljmp|lret|iret)/) fail("unexpected instruction: " mnemonic)
    print rename($0)
}

END { if (failed) exit 1 }
