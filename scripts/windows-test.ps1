# On Windows itself: builds minicase with Microsoft's compiler for 32-bit
# Windows as the Windows documentation's commands do, runs the unit tests,
# then the suite on the disk against that program and, when given, another
# one (the mingw-w64 build). Run it elevated for the FAT32 and exFAT volumes.
#
# Usage: scripts/windows-test.ps1 [-MingwBuild FOLDER]
#   FOLDER holds the mingw-w64 build's minicase.exe and, in tests\, its
#   minicase_system_code_page.exe, minicase_detour.exe and launcher.exe
#   (scripts/build-windows-programs makes them, in build/win32).
# Needs Visual Studio's C++ tools, CMake, Python 3 (as python) and vcpkg
# (for GoogleTest). Under CI=true a case or a volume that cannot run fails.
param([string]$MingwBuild = "")
$ErrorActionPreference = "Stop"
Set-Location (Split-Path -Parent $PSScriptRoot)

function Invoke-Checked {
    & $args[0] $args[1..($args.Length - 1)]
    if ($LASTEXITCODE -ne 0) { throw "failed ($LASTEXITCODE): $args" }
}

# GoogleTest for the unit tests, built as the program is: 32-bit, with the
# static runtime.
$triplet = "x86-windows-static"
$toolchain = ""
if ($env:VCPKG_INSTALLATION_ROOT) {
    Invoke-Checked "$env:VCPKG_INSTALLATION_ROOT\vcpkg.exe" install "gtest:$triplet"
    $toolchain = "-DCMAKE_TOOLCHAIN_FILE=$env:VCPKG_INSTALLATION_ROOT\scripts\buildsystems\vcpkg.cmake"
}
Invoke-Checked cmake -S . -B build\msvc -A Win32 $toolchain "-DVCPKG_TARGET_TRIPLET=$triplet" -DMINICASE_WARNINGS_AS_ERRORS=ON
Invoke-Checked cmake --build build\msvc --config Release
Invoke-Checked ctest --test-dir build\msvc -C Release --output-on-failure

# native_suite COMPILER PROGRAM TESTS: the suite on the disk for one build.
function Invoke-NativeSuite([string]$Compiler, [string]$Program, [string]$Tests) {
    Invoke-Checked python tests\win32_test.py --native $Program --compiler $Compiler `
        --system-code-page "$Tests\minicase_system_code_page.exe" `
        --detour-program "$Tests\minicase_detour.exe" --launcher "$Tests\launcher.exe"
}
Invoke-NativeSuite msvc build\msvc\Release\minicase.exe build\msvc\tests\Release
if ($MingwBuild) {
    Invoke-NativeSuite mingw "$MingwBuild\minicase.exe" "$MingwBuild\tests"
}
