#!/usr/bin/env python3
"""Generates the library's export list, .def file, Linux version script, entry thunks, per-variant
initialisers, the frame's counts and engine call tables, and the job table for tests from jobs.table
and the engine call list below.

usage: generate.py <jobs.table> <output dir> <built job names, separated by ';'>
"""
import os
import sys

# The engine calls, in slot order: the short name that jobs.table uses, the EngineCall enumerator
# and the name the engine's resolver is asked for. This is the only hand-written list of them: the
# frame's enum, name and missing-call texts and the stand-in engine's tables are generated from it.
ENGINE_CALLS = [
    ("abort", "NativeAbort", "native_abort"),
    ("range", "GetWorkStealingRange", "Engine.Jobs::GetWorkStealingRange"),
    ("threads", "GetThreadIndexCount", "Engine.Jobs::GetThreadIndexCount"),
    ("malloc_tracked", "MallocTracked", "Engine.Memory::MallocTracked"),
    ("free_tracked", "FreeTracked", "Engine.Memory::FreeTracked"),
    ("malloc", "Malloc", "Engine.Memory::Malloc"),
    ("shared", "GetOrCreateSharedMemory", "Engine.Runtime::GetOrCreateSharedMemory"),
    ("log", "RuntimeLog", "Engine.Runtime::RuntimeLog"),
    ("sorted_access", "GetSortedTransformAccess", "Engine.TransformArray::GetSortedTransformAccess"),
    ("sorted_to_user", "GetSortedToUserIndex", "Engine.TransformArray::GetSortedToUserIndex"),
    ("l2w", "GetLocalToWorldMatrix", "Engine.Transform::GetLocalToWorldMatrix"),
    ("w2l", "GetWorldToLocalMatrix", "Engine.Transform::GetWorldToLocalMatrix"),
    ("position", "GetPosition", "Engine.Transform::GetPosition"),
    ("rotation", "GetTransformRotation", "Engine.Transform::GetRotation"),
    ("scale", "GetLocalScale", "Engine.Transform::GetLocalScale"),
    ("matrix_rotation", "GetMatrixRotation", "Engine.Matrix4x4::GetRotation"),
    ("probes", "CalculateInterpolatedLightAndOcclusionProbes", "Engine.LightProbes::CalculateInterpolatedLightAndOcclusionProbes"),
    ("occlusion", "OcclusionTestAABB", "Engine.Rendering::OcclusionTestAABB"),
    ("classify", "ClassifyMaterials", "Engine.Rendering::ClassifyMaterials"),
    ("device_type", "GetGraphicsDeviceType", "Engine.SystemInfo::GetGraphicsDeviceType"),
    ("clip_execute", "ClipExecute", "Engine.Polygon2D::ClipExecute"),
    ("clip_cleanup", "ClipCleanup", "Engine.Polygon2D::ClipCleanup"),
    ("offset_execute", "OffsetExecute", "Engine.Polygon2D::OffsetExecute"),
    ("offset_cleanup", "OffsetCleanup", "Engine.Polygon2D::OffsetCleanup"),
]
CALL_SLOT = {short: i for i, (short, _, _) in enumerate(ENGINE_CALLS)}
FORMS = {"parallel": "ParallelFor", "transform": "Transform", "single": "SingleCall", "direct": "Direct"}
STATICS = {"none": "None", "table": "AllocatorTable", "rotation": "Rotation"}
VARIANTS = ["x64_sse2", "avx2"]


def fail(message):
    sys.exit("generate.py: " + message)


def read_table(path):
    jobs = []
    for number, line in enumerate(open(path), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = line.split()
        if len(fields) < 6:
            fail(f"{path}:{number}: expected order, name, hash, form, statics, calls")
        order, name, hash_, form, statics = fields[:5]
        calls = [] if fields[5:] == ["-"] else fields[5:]
        if int(order) != len(jobs) + 1:
            fail(f"{path}:{number}: order {order} out of sequence")
        if len(hash_) != 32 or any(c not in "0123456789abcdef" for c in hash_):
            fail(f"{path}:{number}: bad hash {hash_}")
        if form not in FORMS or statics not in STATICS:
            fail(f"{path}:{number}: unknown form or statics kind")
        for call in calls:
            if call not in CALL_SLOT or call == "abort":
                fail(f"{path}:{number}: unknown engine call {call}")
        if len(set(calls)) != len(calls):
            fail(f"{path}:{number}: engine call listed twice")
        if statics == "table" and "shared" not in calls:
            fail(f"{path}:{number}: a table statics initialiser needs the shared-memory call")
        jobs.append(dict(order=int(order), name=name, hash=hash_, form=form, statics=statics, calls=calls))
    if not jobs:
        fail(f"{path}: no jobs")
    if len({j["name"] for j in jobs}) != len(jobs) or len({j["hash"] for j in jobs}) != len(jobs):
        fail("job names and hashes must be unique")
    return jobs


def export_names(jobs):
    names = ["native.initialize"]
    for job in jobs:
        names.append(job["hash"])
        for variant in VARIANTS:
            names.append(f"native.initialize.externals.{job['hash']}_{variant}")
            names.append(f"native.initialize.statics.{job['hash']}_{variant}")
    return sorted(names, key=lambda n: n.encode())


def write(path, text):
    # Only rewrite when the content changes, so that builds stay incremental.
    if os.path.exists(path) and open(path).read() == text:
        return
    with open(path, "w") as f:
        f.write(text)


HEADER = "// Generated by jobs/frame/generate.py from jobs/frame/jobs.table; do not edit.\n"


def entry_thunks(slot_order):
    # Each exported job entry jumps through its dispatch slot, so it passes every argument and the
    # result unchanged whatever the job's signature. An empty slot (library not initialised) goes
    # to a handler that aborts with a clear message instead of jumping to address 0.
    lines = [HEADER, '#include "frame/frame.h"', "", "// clang-format off", "asm(R\"(", "  .text"]
    for slot, job in enumerate(slot_order):
        label = f'"{job["hash"]}"'
        lines += [
            f"  .globl {label}",
            "  .p2align 4",
            f"{label}:",
            f"  movq ks_JobDispatchSlots+{8 * slot}(%rip), %rax",
            "  testq %rax, %rax",
            f"  jz ks_entry_not_initialised_{slot}",
            "  jmp *%rax",
            f"ks_entry_not_initialised_{slot}:",
            f"  movl ${slot}, %ecx",
            "  movl %ecx, %edi",
            "  jmp ks_EntryCalledBeforeInitialize",
        ]
    # The entries in slot order, for programs that link the jobs instead of loading the library.
    lines += ["  .data", "  .p2align 3", "  .globl ks_JobEntryThunks", "ks_JobEntryThunks:"]
    lines += [f'  .quad "{job["hash"]}"' for job in slot_order]
    # Back to the section the compiler was in: it places what it emits after this block (a
    # sanitizer's constructor, say) without switching sections again.
    lines += ["  .text", ")\");", "// clang-format on", ""]
    return "\n".join(lines)


def variant_source(jobs, built):
    by_slot = sorted(jobs, key=lambda j: j["hash"])
    out = [HEADER, '#include "frame/variant.h"', "", "namespace ks::jobs::KS_VARIANT_NS {", ""]
    out.append("// Jobs not built yet keep their exports and initialisers; their entries abort.")
    for job in jobs:
        if job["name"] in built:
            continue
        out.append(f"static void NotBuilt_{job['name']}() {{")
        out.append(f'  Abort(kNotImplemented, "{job["name"]} is not built yet");')
        out.append("}")
    out.append("")
    out.append("namespace entries {")
    for job in jobs:
        if job["name"] in built:
            out.append(f"extern const JobAddress {job['name']};  // KS_JOB_ENTRY in the family's source")
        else:
            out.append(f"const JobAddress {job['name']} = &NotBuilt_{job['name']};")
    out.append("}  // namespace entries")
    out.append("")
    for job in jobs:
        h = job["hash"]
        out.append(f'void Externals_{job["name"]}(EngineResolver resolve) asm("native.initialize.externals.{h}_" KS_VARIANT_NAME);')
        out.append(f'void Statics_{job["name"]}() asm("native.initialize.statics.{h}_" KS_VARIANT_NAME);')
        out.append(f"void Externals_{job['name']}(EngineResolver resolve) {{")
        for call in ["abort"] + job["calls"]:
            out.append(f'  BindEngineCall(resolve, {CALL_SLOT[call]});')
        out.append("}")
        body = {"none": "", "table": "  BindAllocatorTable();", "rotation": "  StoreBoxProjectorRotation();"}[job["statics"]]
        out.append(f"void Statics_{job['name']}() {{" + (f"\n{body}\n" if body else "") + "}")
    out.append("")
    out.append("const VariantTable kVariantTable = {")
    out.append("    {")
    out += [f"        &Externals_{j['name']}," for j in jobs]
    out.append("    },")
    out.append("    {")
    out += [f"        &Statics_{j['name']}," for j in jobs]
    out.append("    },")
    out.append("    {")
    out += [f"        &entries::{j['name']}," for j in by_slot]
    out.append("    },")
    out.append("};")
    out.append("")
    out.append("}  // namespace ks::jobs::KS_VARIANT_NS")
    return "\n".join(out) + "\n"


def job_table_header(jobs, built):
    by_slot = sorted(jobs, key=lambda j: j["hash"])
    slot_of = {j["name"]: i for i, j in enumerate(by_slot)}
    out = [HEADER, "#pragma once", "", '#include "frame/job_info.h"', "", "namespace ks::jobs {", ""]
    out.append("// Library order.")
    out.append("inline constexpr JobInfo kJobs[kJobCount] = {")
    for j in jobs:
        calls = ", ".join(str(CALL_SLOT[c]) for c in j["calls"])
        out.append(
            f'    {{{j["order"]}, "{j["name"]}", "{j["hash"]}", JobForm::{FORMS[j["form"]]}, '
            f'StaticsKind::{STATICS[j["statics"]]}, {slot_of[j["name"]]}, {len(j["calls"])}, {{{calls}}}, '
            f'{"true" if j["name"] in built else "false"}}},'
        )
    out.append("};")
    out.append("")
    out.append("// The engine call names for programs that do not link the frame (the frame has kEngineCallNames).")
    out.append("inline constexpr const char* kEngineCallNameList[kEngineCallCount] = {")
    out += [f'    "{full}",' for _, _, full in ENGINE_CALLS]
    out.append("};")
    out.append("")
    out.append("}  // namespace ks::jobs")
    return "\n".join(out) + "\n"


def frame_table_header(jobs):
    out = [HEADER, "#pragma once", "", "#include <stdint.h>", "", "namespace ks::jobs {", ""]
    out.append(f"constexpr uint32_t kJobCount = {len(jobs)};")
    out.append(f"constexpr uint32_t kEngineCallCount = {len(ENGINE_CALLS)};  // \"native_abort\" and the engine calls")
    out.append("")
    out.append("// One slot per engine call name; the slot belongs to the name, shared by every job and both variants.")
    out.append("enum class EngineCall : uint32_t {")
    out += [f"  {enum}," for _, enum, _ in ENGINE_CALLS]
    out.append("  Count")
    out.append("};")
    out.append("")
    out.append("// The names the resolver is asked for, and the abort message when the engine answered null for")
    out.append("// one; indexed by EngineCall (defined in engine_calls.cpp, part of the frame).")
    out.append("extern const char* const kEngineCallNames[kEngineCallCount];")
    out.append("extern const char* const kEngineCallMissingMessages[kEngineCallCount];")
    out.append("")
    out.append("}  // namespace ks::jobs")
    return "\n".join(out) + "\n"


def engine_calls_source():
    out = [HEADER, '#include "frame_table.h"', "", "namespace ks::jobs {", ""]
    out.append("const char* const kEngineCallNames[kEngineCallCount] = {")
    out += [f'    "{full}",' for _, _, full in ENGINE_CALLS]
    out.append("};")
    out.append("")
    out.append("const char* const kEngineCallMissingMessages[kEngineCallCount] = {")
    out += [f'    "The engine did not provide \\"{full}\\".",' for _, _, full in ENGINE_CALLS]
    out.append("};")
    out.append("")
    out.append("}  // namespace ks::jobs")
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 4:
        fail("usage: generate.py <jobs.table> <output dir> <built names>")
    jobs = read_table(sys.argv[1])
    out_dir = sys.argv[2]
    built = {n for n in sys.argv[3].split(";") if n}
    unknown = built - {j["name"] for j in jobs}
    if unknown:
        fail("marked built but not in the table: " + ", ".join(sorted(unknown)))
    os.makedirs(out_dir, exist_ok=True)
    names = export_names(jobs)
    write(os.path.join(out_dir, "exports.txt"), "\n".join(names) + "\n")
    write(os.path.join(out_dir, "Faldrin.def"),
          "LIBRARY Faldrin.dll\nEXPORTS\n" + "".join(f'  "{n}"\n' for n in names))
    write(os.path.join(out_dir, "Faldrin.map"),
          "{\n  global:\n" + "".join(f'    "{n}";\n' for n in names) + "  local:\n    *;\n};\n")
    by_slot = sorted(jobs, key=lambda j: j["hash"])
    write(os.path.join(out_dir, "entry_thunks.cpp"), entry_thunks(by_slot))
    write(os.path.join(out_dir, "variant_table.cpp"), variant_source(jobs, built))
    write(os.path.join(out_dir, "job_table.h"), job_table_header(jobs, built))
    write(os.path.join(out_dir, "frame_table.h"), frame_table_header(jobs))
    write(os.path.join(out_dir, "engine_calls.cpp"), engine_calls_source())
    write(os.path.join(out_dir, "not_built.txt"),
          "".join(f"{j['name']}\n" for j in jobs if j["name"] not in built))


if __name__ == "__main__":
    main()
