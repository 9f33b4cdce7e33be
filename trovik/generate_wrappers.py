#!/usr/bin/env python3
"""Writes libtrovik.so's wrappers from calls.table (run by the build; never edit its output).

    generate_wrappers.py TABLE OUT_DIR

Writes into OUT_DIR:
  calls.gen.h              the Call enum, each call's name and kind
  wrappers.gen.cc          every C wrapper (MPI_X calling the real PMPI_X) and its Fortran
                           wrappers: mpif.h and `use mpi` in the four symbol forms compilers
                           use (mpi_x_, mpi_x__, mpi_x, MPI_X), `use mpi_f08` as Open MPI
                           (mpi_x_f08_) and MPICH (mpi_x_f08ts_ where the call has a choice
                           buffer) name it; each calls the next definition of its own symbol
  prototypes_check.gen.cc  for the tests compiled against an MPI's own mpi.h: every row's
                           prototype is that MPI's PMPI_X's

What a call records is not written here but in intercept.h: a row only says which of the
call's parameters play which role, and the generated code hands each to the Intercept.
"""
import re
import sys
from pathlib import Path

KINDS = {"init", "finalize", "blocking", "probe", "immediate", "persistent", "start", "wait", "test", "forget"}
ROLES = {"count", "type", "rcount", "rtype", "sendbuf", "recvbuf", "peer", "tag", "source", "root", "comm",
         "win", "status", "request", "requests", "n", "flag", "index", "outcount"}
# The MPI handle types: passed to the wrappers as Handle, an integer as wide as a pointer.
HANDLES = {"MPI_Comm", "MPI_Datatype", "MPI_Op", "MPI_Request", "MPI_Win", "MPI_Group", "MPI_Info",
           "MPI_Message", "MPI_File", "MPI_Errhandler"}
# Other MPI types, as the library spells them.
SCALARS = {"MPI_Aint": "intptr_t", "MPI_Offset": "long long", "MPI_Count": "long long"}


class Parameter:
    def __init__(self, text, call):
        match = re.fullmatch(r"\s*(.*?)\s*(\w+)\s*(\[\])?\s*(\{(\w+)\})?\s*", text)
        if not match:
            raise SystemExit(f"{call}: cannot read the parameter {text!r}")
        self.c_type = match.group(1).replace(" *", "*").strip()
        self.name = match.group(2)
        self.array = match.group(3) is not None
        self.role = match.group(5)
        if self.role is not None and self.role not in ROLES:
            raise SystemExit(f"{call}: unknown role {self.role!r}")
        if not self.c_type:
            raise SystemExit(f"{call}: the parameter {text!r} has no type")

    def mpi_type(self):
        """The type as mpi.h declares it (arrays as pointers)."""
        return self.c_type + ("*" if self.array else "")

    def wrapper_type(self):
        """The type as the wrapper receives it: handles as Handle, pointers to MPI objects untyped."""
        base = self.c_type
        const = base.startswith("const ")
        bare = base[len("const "):] if const else base
        stars = len(bare) - len(bare.rstrip("*")) + (1 if self.array else 0)
        bare = bare.rstrip("*").strip()
        if stars == 0:
            if bare in HANDLES:
                return "Handle"
            return SCALARS.get(bare, bare)
        if bare in HANDLES or bare == "MPI_Status" or bare == "void":
            return ("const " if const else "") + "void" + "*" * stars
        return ("const " if const else "") + SCALARS.get(bare, bare) + "*" * stars

    def choice_buffer(self):
        return self.c_type in ("void*", "const void*") and self.name not in ("baseptr",)


class Row:
    def __init__(self, line, number):
        head, _, params = line.partition(":")
        words = head.split()
        if len(words) < 2:
            raise SystemExit(f"calls.table:{number}: a row needs a call and a kind")
        self.name = words[0]
        self.kind = words[1]
        if self.kind not in KINDS:
            raise SystemExit(f"calls.table:{number}: unknown kind {self.kind!r}")
        self.since = 0
        self.recvside = False
        self.fortran = True
        for flag in words[2:]:
            if flag.startswith("since="):
                self.since = int(flag[len("since="):])
            elif flag == "recvside":
                self.recvside = True
            elif flag == "nofortran":
                self.fortran = False
            else:
                raise SystemExit(f"calls.table:{number}: unknown flag {flag!r}")
        self.params = [Parameter(p, self.name) for p in params.split(",")] if params.strip() else []
        self.enum = "k" + "".join(part[:1].upper() + part[1:] for part in self.name[len("MPI_"):].split("_"))

    def role(self, role):
        for p in self.params:
            if p.role == role:
                return p
        return None

    def fortran_params(self):
        # Fortran's MPI_Init and MPI_Init_thread have no argc and argv.
        return [p for p in self.params if p.name not in ("argc", "argv")]


def read_table(path):
    rows = []
    for number, raw in enumerate(Path(path).read_text().splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if line:
            rows.append(Row(line, number))
    names = [r.name for r in rows]
    if len(set(names)) != len(names):
        raise SystemExit("calls.table: a call appears twice")
    return rows


# ---- calls.gen.h ---------------------------------------------------------------------

def calls_header(rows):
    out = ["// Generated by generate_wrappers.py from calls.table. Do not edit.",
           "#pragma once", "", "#include <cstddef>", "#include <cstdint>", "", '#include "call_kind.h"', "",
           "namespace trovik {", "", "enum class Call : uint16_t {"]
    out += [f"  {r.enum}," for r in rows]
    out += ["};", "", f"inline constexpr size_t kCallCount = {len(rows)};", "",
            "struct CallInfo {", "  const char* name;", "  const char* pmpi_name;", "  Kind kind;", "};", "",
            "inline constexpr CallInfo kCalls[kCallCount] = {"]
    for r in rows:
        kind = "k" + r.kind.capitalize()
        out.append(f'    {{"{r.name}", "P{r.name}", Kind::{kind}}},')
    out += ["};", "",
            "inline const char* call_name(Call call) { return kCalls[static_cast<size_t>(call)].name; }",
            "inline Kind call_kind(Call call) { return kCalls[static_cast<size_t>(call)].kind; }", "",
            "}  // namespace trovik", ""]
    return "\n".join(out)


# ---- wrappers.gen.cc -----------------------------------------------------------------

def describe(row, value, fortran):
    """The statements that hand the call's parameters to the Intercept `call`."""
    lines = []
    v = value
    suffix = "_fortran" if fortran else ""
    for role in ("peer", "source", "tag", "root"):
        p = row.role(role)
        if p:
            lines.append(f"call.{role}({v(p)});")
    count, type_, rcount, rtype = row.role("count"), row.role("type"), row.role("rcount"), row.role("rtype")
    sendbuf, recvbuf = row.role("sendbuf"), row.role("recvbuf")

    def data(c, t):
        if c and t:
            return f"call.data{suffix}({v(c)}, {v(t)});"
        if t:
            return f"call.datatype{suffix}({v(t)});"
        if c:
            return f"call.count({v(c)});"
        return ""

    send_side, recv_side = data(count, type_), data(rcount, rtype)
    # Fortran's MPI_IN_PLACE is not known here: the side a row names is shown.
    if row.recvside and recv_side:
        if recvbuf and not fortran:
            lines.append(f"if (call.in_place({recvbuf.name})) {{ {send_side} }} else {{ {recv_side} }}")
        else:
            lines.append(recv_side)
    elif sendbuf and recv_side and not fortran:
        lines.append(f"if (call.in_place({sendbuf.name})) {{ {recv_side} }} else {{ {send_side} }}")
    elif send_side:
        lines.append(send_side)
    for role in ("comm", "win"):
        p = row.role(role)
        if p:
            lines.append(f"call.{role}{suffix}({v(p)});")
    n, requests = row.role("n"), row.role("requests")
    if n and requests:
        lines.append(f"call.count({v(n)});")
    return [l for l in lines if l]


def wrapper_body(row, fortran, real_call):
    """The body shared by the C wrapper and the Fortran ones, after the pass-through."""
    # A Fortran binding passes every argument by reference, its handles as integers.
    def value(p):
        return f"*static_cast<const int*>({p.name})" if fortran else p.name

    suffix = "_fortran" if fortran else ""
    body = describe(row, value, fortran)
    status = row.role("status")
    request = row.role("request")
    requests, n = row.role("requests"), row.role("n")
    flag, index, outcount = row.role("flag"), row.role("index"), row.role("outcount")
    args = {p.name: p.name for p in row.params}
    kind = row.kind
    post = []

    if status:
        status_type = "FortranStatusOf" if fortran else "StatusOf"
        body.append(f"trovik::{status_type} {status.name}_used({status.name});")
        args[status.name] = f"{status.name}_used.get()"
    request_key = None
    if request and kind in ("wait", "test", "start"):
        body.append(f"const trovik::RequestKey key = trovik::request_key{suffix}({request.name});")
        request_key = "key"
    if requests and n:
        body.append(f"call.requests{suffix}({value(n)}, {requests.name});")
    if kind == "wait" and request_key:
        body.append(f"call.recall({request_key});")
    if kind == "start" and request_key:
        body.append(f"call.recall({request_key});")

    watched = kind in ("blocking", "probe", "wait", "finalize")
    if watched:
        body.append("call.enter();")
    result = "const int rc = " if not fortran else ""
    body.append(f"{result}{real_call(args)};")
    if fortran:
        body.append("const int rc = ierr != nullptr ? *static_cast<const int*>(ierr) : 0;")
    body.append("call.returned(rc);")

    if kind in ("immediate", "persistent") and request:
        post.append(f"call.made_request(trovik::request_key{suffix}({request.name}), "
                    f"{'true' if kind == 'persistent' else 'false'});")
    if flag:
        post.append(f"call.flag(*static_cast<const int*>(static_cast<const void*>({flag.name})));")
    if index:
        post.append(f"call.index(*static_cast<const int*>(static_cast<const void*>({index.name})));")
    if outcount:
        post.append(f"call.outcount(*static_cast<const int*>(static_cast<const void*>({outcount.name})));")
    if kind == "wait" and request_key:
        post.append(f"call.completed({request_key}{', ' + status.name + '_used' if status else ''});")
    if kind == "test" and request_key:
        post.append(f"call.tested({request_key}{', ' + status.name + '_used' if status else ''});")
    if status and kind == "probe":
        post.append(f"call.matched({status.name}_used);")
    if status and row.role("source"):
        post.append(f"call.matched_source({status.name}_used);")
    if status and kind == "test" and not request_key:
        post.append(f"if (call.found()) call.matched({status.name}_used);")
    if kind == "forget":
        post.append("trovik::forget_names();")
    if post:
        body.append("if (rc == trovik::kSuccess) {")
        body += ["  " + p for p in post]
        body.append("}")
    return body


def c_wrapper(row):
    params = ", ".join(f"{p.wrapper_type()} {p.name}" for p in row.params)
    types = ", ".join(p.wrapper_type() for p in row.params)
    names = ", ".join(p.name for p in row.params)
    out = [f"TROVIK_EXPORT int {row.name}({params}) {{",
           f"  using Real = int (*)({types});",
           f"  const Real real = trovik::real_function<Real>(Call::{row.enum});",
           "  if (real == nullptr) return trovik::kNoRealFunction;"]
    if row.kind == "init":
        out += [f"  return trovik::initialize(Call::{row.enum}, [&] {{ return real({names}); }});", "}", ""]
        return out
    if row.kind == "finalize":
        out += [f"  return trovik::finalize([&] {{ return real({names}); }});", "}", ""]
        return out
    if row.kind == "forget":
        out += [f"  const int rc = real({names});",
                "  if (rc == trovik::kSuccess) trovik::forget_names();", "  return rc;", "}", ""]
        return out
    out += [f"  trovik::Intercept call(Call::{row.enum});",
            f"  if (!call) return real({names});"]

    def real_call(args):
        return "real(" + ", ".join(args[p.name] for p in row.params) + ")"

    out += ["  " + line for line in wrapper_body(row, False, real_call)]
    out += ["  return rc;", "}", ""]
    return out


def fortran_symbols(row):
    """The Fortran symbols of a call: (symbol, binding form)."""
    lower = row.name.lower()
    forms = [lower + "_", lower + "__", lower, row.name.upper()]
    f08 = [lower + "_f08_"]
    if any(p.choice_buffer() for p in row.params):
        f08.append(lower + "_f08ts_")
    return forms + f08


def fortran_wrappers(row, slot_index):
    params = row.fortran_params()
    decl = ", ".join(f"void* {p.name}" for p in params)
    decl = (decl + ", " if decl else "") + "void* ierr"
    names = ", ".join([p.name for p in params] + ["ierr"])
    types = ", ".join(["void*"] * (len(params) + 1))
    out = [f"void fortran_{row.name}(trovik::RealSymbol& symbol, {decl}) {{",
           f"  using Real = void (*)({types});",
           "  const Real real = symbol.get<Real>();",
           "  if (real == nullptr) return trovik::no_real_fortran(symbol, ierr);"]
    if row.kind == "init":
        out += [f"  trovik::initialize(Call::{row.enum}, [&] {{",
                f"    real({names});",
                "    return ierr != nullptr ? *static_cast<const int*>(ierr) : 0;",
                "  });", "}", ""]
    elif row.kind == "finalize":
        out += ["  trovik::finalize([&] {",
                f"    real({names});",
                "    return ierr != nullptr ? *static_cast<const int*>(ierr) : 0;",
                "  });", "}", ""]
    elif row.kind == "forget":
        out += [f"  real({names});",
                "  if (ierr == nullptr || *static_cast<const int*>(ierr) == trovik::kSuccess) trovik::forget_names();",
                "}", ""]
    else:
        out += [f"  trovik::Intercept call(Call::{row.enum}, trovik::Binding::kFortran);",
                f"  if (!call) return real({names});"]

        def real_call(args):
            return "real(" + ", ".join([args[p.name] for p in params] + ["ierr"]) + ")"

        out += ["  " + line for line in wrapper_body(row, True, real_call)]
        out += ["}", ""]
    symbols = fortran_symbols(row)
    for i, symbol in enumerate(symbols):
        out.append(f"TROVIK_EXPORT void {symbol}({decl}) {{ fortran_{row.name}(g_fortran[{slot_index + i}], {names}); }}")
    out.append("")
    return out, symbols


def wrappers_source(rows):
    out = ["// Generated by generate_wrappers.py from calls.table. Do not edit.",
           "#include <cstdint>", "",
           '#include "intercept.h"', "",
           "#define TROVIK_EXPORT extern \"C\" __attribute__((visibility(\"default\")))", "",
           "using trovik::Call;", "using trovik::Handle;", "", "namespace {", ""]
    fortran_out = []
    symbols = []
    for row in rows:
        if not row.fortran:
            continue
        lines, names = fortran_wrappers(row, len(symbols))
        fortran_out += lines
        symbols += names
    out.append("// The real Fortran entry points, found on first use: each the next definition of")
    out.append("// the symbol that our own wrapper exports.")
    out.append(f"trovik::RealSymbol g_fortran[{len(symbols)}] = {{")
    out += [f'    trovik::RealSymbol("{s}"),' for s in symbols]
    out += ["};", "", "// ---- Fortran", ""]
    out += fortran_out
    out += ["}  // namespace", "", "// ---- C", ""]
    for row in rows:
        out += c_wrapper(row)
    return "\n".join(out)


# ---- prototypes_check.gen.cc ---------------------------------------------------------

def check_source(rows):
    out = ["// Generated by generate_wrappers.py from calls.table. Do not edit.",
           "// Compiled against an MPI's own mpi.h: every row of calls.table is that MPI's prototype.",
           "#include <mpi.h>", "", "#include <type_traits>", ""]
    for row in rows:
        types = ", ".join(p.mpi_type() for p in row.params)
        guard = f"#if MPI_VERSION >= {row.since}" if row.since else None
        if guard:
            out.append(guard)
        out.append(f"static_assert(std::is_same_v<decltype(&P{row.name}), int (*)({types})>, \"{row.name}\");")
        if guard:
            out.append("#endif")
    out.append("")
    return "\n".join(out)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    rows = read_table(sys.argv[1])
    out_dir = Path(sys.argv[2])
    out_dir.mkdir(parents=True, exist_ok=True)
    for name, text in (("calls.gen.h", calls_header(rows)), ("wrappers.gen.cc", wrappers_source(rows)),
                       ("prototypes_check.gen.cc", check_source(rows))):
        path = out_dir / name
        if not path.exists() or path.read_text() != text:
            path.write_text(text)


if __name__ == "__main__":
    main()
