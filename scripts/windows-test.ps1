# On Windows itself: builds minicase with Microsoft's compiler for 32-bit
# Windows as the Windows documentation's commands do, runs the unit tests,
# then the suite on the disk against that program and, when given, another
# one (the mingw-w64 build). Run it elevated for the FAT32 and exFAT volumes.
#
# Usage: scripts/windows-test.ps1 [-MingwProgram PATH]
# Needs Visual Studio's C++ tools, CMake, Python 3 and vcpkg (for GoogleTest).
param([string]$MingwProgram = "")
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

Invoke-Checked python tests\win32_test.py --native build\msvc\Release\minicase.exe --system-code-page build\msvc\tests\Release\minicase_system_code_page.exe
if ($MingwProgram) {
    Invoke-Checked python tests\win32_test.py --native $MingwProgram
}
