#!/usr/bin/env bash
# The naming rules of .clang-tidy (readability-identifier-naming: enumerators and constants
# kCamelCase, class, struct, union and enum types CamelCase, namespaces lower_case), checked with
# clang-tidy 14.
#
#   scripts/check-naming.sh [--fix] [--all] [--list] [-j N] [--build-dir DIR]
#
# Check (the default): clang-tidy runs on the translation units that can hold a finding, and the
# script fails (exit 1) on any. They are every source that declares an enumeration, or a type,
# namespace or constant not spelled by the rules, plus as many others as it takes (greedily, the
# unit that reads most unread headers first) for every header of the tree to be read at least
# once; a header's names are reported wherever it is included.
#
# --fix renames what breaks the rules, every use with it: the names found are renamed by
# clang-tidy in every translation unit that includes a file with a finding (a use needs the
# declaration, so no other unit can hold one), the edits merged by clang-apply-replacements-14,
# the changed files formatted with clang-format-14, and the check run again. A name used inside
# a macro body cannot be renamed there; the build after the fix shows those.
#
# --all reads every translation unit instead (about 20 CPU-minutes, against one or two for the
# chosen ones). --changed reads only what a change can break: the sources changed since the merge
# base with the upstream branch (or, on the upstream's own tip, since the commit before it), with
# the untracked and uncommitted ones (scripts/changed-files.sh), and enough units to read each
# changed header once; `make test` runs that, `make lint` the whole tree. --list prints the
# translation units the check would read. -j sets the clang-tidy processes run at once
# (default: all processors).
#
# The compile database is a configure-only clang-14 tree (DIR, default build/naming) with the
# tests, benchmarks and fuzz targets on, so that every source of the tree is in it; nothing is
# built there. Sources generated into the build tree are left out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$root/build/naming
args=()
while (($#)); do
  case $1 in
    --build-dir) build_dir=$(realpath -m "$2"); shift 2 ;;
    --build-dir=*) build_dir=$(realpath -m "${1#*=}"); shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    *) args+=("$1"); shift ;;
  esac
done
tools=(clang-tidy-14 clang-14 clang++-14 cmake ninja python3)
[[ " ${args[*]-} " != *" --fix "* ]] || tools+=(clang-apply-replacements-14 clang-format-14)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null ||
    { echo "check-naming: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done

mkdir -p "$build_dir"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DQUILLMOX_TESTS=ON \
  -DQUILLMOX_BENCH=ON -DQUILLMOX_FUZZ=ON -DQUILLMOX_WERROR=OFF >"$build_dir/configure.log" 2>&1 ||
  { cat "$build_dir/configure.log" >&2; exit 2; }

exec python3 - "$root" "$build_dir" "${args[@]}" <<'PY'
import argparse, concurrent.futures, json, os, re, subprocess, sys, tempfile, time

root, build_dir = sys.argv[1], sys.argv[2]
parser = argparse.ArgumentParser(prog="check-naming.sh")
parser.add_argument("--fix", action="store_true")
parser.add_argument("--all", action="store_true")
parser.add_argument("--list", action="store_true")
parser.add_argument("--changed", action="store_true")
parser.add_argument("-j", type=int, default=os.cpu_count() or 1)
opts = parser.parse_args(sys.argv[3:])
CHECK = "readability-identifier-naming"

def in_tree(path):
    return path.startswith(root + "/") and not path.startswith(build_dir + "/") \
        and "/build/" not in path[len(root):] and "/node_modules/" not in path

units = []
for entry in json.load(open(os.path.join(build_dir, "compile_commands.json"))):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if in_tree(path) and os.path.exists(path) and path not in units:
        units.append(path)

# Project includes are quoted and written from the top of the tree ("<component>/<file>.hpp"),
# or relative to the including file.
include_re = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
direct = {}
def includes(path):
    if path not in direct:
        found = []
        with open(path, errors="replace") as f:
            for name in include_re.findall(f.read()):
                for base in (root, os.path.dirname(path)):
                    candidate = os.path.normpath(os.path.join(base, name))
                    if in_tree(candidate) and os.path.isfile(candidate):
                        found.append(candidate)
                        break
        direct[path] = found
    return direct[path]

def closure(unit):
    seen, todo = {unit}, [unit]
    while todo:
        for inc in includes(todo.pop()):
            if inc not in seen:
                seen.add(inc)
                todo.append(inc)
    return seen
closures = {u: closure(u) for u in units}

# A source's own declarations that could break a rule: any enumeration, a type whose name is not
# CamelCase, a namespace not lower_case, a constexpr variable or a const one at namespace or class
# scope (unindented, or static in a class) not kCamelCase. clang-tidy decides; this only chooses
# what it reads, so a function's static const local may choose a unit for nothing.
enum_re = re.compile(r'^\s*(typedef\s+)?enum\b|\benum\s+(class|struct)\b', re.M)
type_re = re.compile(r'\b(?:class|struct|union)[ \t]+(?:\[\[[^\]]*\]\][ \t]*)?([A-Za-z_]\w*)[ \t]*'
                     r'(?:final\b[ \t]*)?(?::(?!:)|\{|;|$)', re.M)
namespace_re = re.compile(r'^[ \t]*(?:inline[ \t]+)?namespace[ \t]+([A-Za-z_][\w:]*)[ \t]*(?:\{|=)',
                          re.M)
constant_re = re.compile(r'(?:\bconstexpr\b|^(?:inline[ \t]+)?const\b|^[ \t]*static[ \t]+const\b)'
                         r'[^;={}()]*?\b([A-Za-z_]\w*)[ \t]*(?:\[[^\]]*\][ \t]*)?(?:=|\{|;)', re.M)
def may_declare_offender(path):
    text = open(path, errors="replace").read()
    return bool(enum_re.search(text)) \
        or any(not re.fullmatch(r"[A-Z][A-Za-z0-9]*", n) for n in type_re.findall(text)) \
        or any(not re.fullmatch(r"[a-z][a-z0-9_]*", part)
               for n in namespace_re.findall(text) for part in n.split("::") if part) \
        or any(not re.fullmatch(r"k[A-Z][A-Za-z0-9]*", n) for n in constant_re.findall(text))

def changed_files():
    names = subprocess.run(["bash", os.path.join(root, "scripts/changed-files.sh"), "check-naming"],
                           stdout=subprocess.PIPE, text=True, check=True).stdout
    return {os.path.normpath(os.path.join(root, n)) for n in names.splitlines() if n}

def check_selection():
    if opts.all:
        return list(units)
    headers = set().union(*closures.values()) - set(units)
    if opts.changed:
        changed = changed_files()
        chosen = [u for u in units if u in changed]
        headers &= changed
    else:
        chosen = [u for u in units if may_declare_offender(u)]
    covered = set().union(*(closures[u] for u in chosen)) if chosen else set()
    # Greedy cover of the headers still unread: the unit reading most of them, the smaller one
    # on a tie.
    while headers - covered:
        best = max((u for u in units if u not in chosen),
                   key=lambda u: (len(closures[u] & (headers - covered)), -len(closures[u])))
        if not closures[best] & (headers - covered):
            break
        chosen.append(best)
        covered |= closures[best]
    return chosen

finding_re = re.compile(r"^(/[^:]+):(\d+):(\d+): warning: (.*) \[" + re.escape(CHECK) + r"\]$")
def ere_escape(text):
    return re.sub(r"([.\[\](){}*+?|^$\\])", r"\\\1", text)

def run_tidy(selection, fixes_dir=None):
    start = time.monotonic()
    def one(index_unit):
        index, unit = index_unit
        cmd = ["clang-tidy-14", "-p", build_dir, "--quiet", "--checks=-*," + CHECK,
               "--header-filter=^" + ere_escape(root) + "/", unit]
        if fixes_dir:
            cmd.insert(1, "--export-fixes=%s/%d.yaml" % (fixes_dir, index))
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return unit, proc.returncode, proc.stdout
    findings, failures = {}, []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.j)) as pool:
        for unit, code, out in pool.map(one, enumerate(selection)):
            lines = out.splitlines()
            for i, line in enumerate(lines):
                m = finding_re.match(line)
                if m and in_tree(m.group(1)):
                    key = (m.group(1), int(m.group(2)), int(m.group(3)))
                    findings.setdefault(key, "\n".join([line] + lines[i + 1:i + 4]))
            if code != 0 or re.search(r"^/[^:]+:\d+:\d+: error:|^Error while", out, re.M):
                failures.append((unit, out))
    for unit, out in failures:
        print("check-naming: clang-tidy failed on %s:\n%s" % (unit, out), file=sys.stderr)
    print("check-naming: %d translation units read in %.0f s with %d processes"
          % (len(selection), time.monotonic() - start, opts.j), file=sys.stderr)
    if failures:
        sys.exit(2)
    return findings

selection = check_selection()
if opts.list:
    print("\n".join(os.path.relpath(u, root) for u in selection))
    sys.exit(0)
findings = run_tidy(selection)
if findings and opts.fix:
    offending = {f for f, _, _ in findings}
    fix_units = [u for u in units if closures[u] & offending]
    # clang-tidy takes the first letter of a word that starts with the prefix for the prefix
    # ("keep" becomes "kEep"): such an enumerator gets "k" and its whole word capitalised.
    corrections = {}
    for report in findings.values():
        lines = report.splitlines()
        m = re.search(r"for enum constant '(\w+)'", lines[0])
        if m and len(lines) == 4:
            right = "k" + "".join(w[:1].upper() + w[1:] for w in m.group(1).split("_") if w)
            if lines[3].strip() != right:
                corrections[lines[3].strip()] = right
    # Where a constant is a template's argument, clang-tidy also renames the template
    # parameter's spelling in the template, once per instantiation (overlapping edits): only
    # the spots that spell the name itself are kept.
    diagnostics_re = re.compile(r"^  - DiagnosticName:.*?(?=^  - DiagnosticName:|^\.\.\.$|\Z)",
                                re.M | re.S)
    replacement_re = re.compile(r"^ *- FilePath: *'?([^'\n]+)'?\n *Offset: *(\d+)\n"
                                r" *Length: *(\d+)\n *ReplacementText: *'?[^'\n]*'?\n", re.M)
    def spelled_replacements(diagnostic):
        name = re.search(r"''(\w+)'''", diagnostic.group(0))
        def keep(m):
            with open(m.group(1), "rb") as f:
                f.seek(int(m.group(2)))
                spelled = f.read(int(m.group(3))).decode(errors="replace")
            return m.group(0) if not name or spelled == name.group(1) else ""
        return replacement_re.sub(keep, diagnostic.group(0))
    print("check-naming: renaming %d names declared in %d files, over %d translation units"
          % (len(findings), len(offending), len(fix_units)), file=sys.stderr)
    with tempfile.TemporaryDirectory(prefix="check-naming-") as fixes_dir:
        run_tidy(fix_units, fixes_dir)
        changed = set()
        for name in os.listdir(fixes_dir):
            path = os.path.join(fixes_dir, name)
            text = open(path).read()
            for m in re.finditer(r"^[\s-]*FilePath:\s*'?([^'\n]+)'?\s*$", text, re.M):
                changed.add(os.path.normpath(m.group(1)))
            for wrong, right in corrections.items():
                text = re.sub(r"^(\s*ReplacementText:\s*)'?%s'?\s*$" % re.escape(wrong),
                              lambda m: m.group(1) + right, text, flags=re.M)
            open(path, "w").write(diagnostics_re.sub(spelled_replacements, text))
        subprocess.run(["clang-apply-replacements-14", fixes_dir], check=True)
    changed = sorted(p for p in changed if in_tree(p))
    if changed:
        subprocess.run(["clang-format-14", "-i", "--style=file"] + changed, check=True)
    print("check-naming: %d files changed; checking again" % len(changed), file=sys.stderr)
    findings = run_tidy(selection)
for key in sorted(findings):
    print(findings[key])
if findings:
    print("check-naming: %d names break the rules of .clang-tidy%s" % (
        len(findings), "" if opts.fix else "; scripts/check-naming.sh --fix renames them"),
        file=sys.stderr)
    sys.exit(1)
print("check-naming: no findings", file=sys.stderr)
PY
