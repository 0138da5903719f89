# On Windows itself: builds minicase with Microsoft's compiler for 32-bit
# Windows as the Windows documentation's commands do, runs the unit tests,
# then the suite on the disk against that program and, when given, another
# one (the mingw-w64 build). Run it elevated for the FAT32, exFAT and NTFS
# volumes. Every step runs whatever an earlier one did, so that a failed MSVC
# build still leaves the mingw-w64 program tested; the script fails at the
# end, naming each step that failed.
#
# Usage: pwsh -File scripts\windows-test.ps1 [-MingwBuild FOLDER]
#        powershell -ExecutionPolicy Bypass -File scripts\windows-test.ps1 [-MingwBuild FOLDER]
#   FOLDER holds the mingw-w64 build's minicase.exe and, in tests\, its
#   minicase_system_code_page.exe, minicase_detour.exe and launcher.exe
#   (scripts/build-windows-programs makes them, in build/win32).
# Needs Visual Studio's C++ tools, CMake, Python 3 (as python, or through
# the py launcher) and vcpkg (for GoogleTest, which vcpkg.json names:
# VCPKG_INSTALLATION_ROOT, as the hosted runners set it, or VCPKG_ROOT, as
# Visual Studio's own vcpkg sets it, which works in manifest mode alone).
# Under CI=true a case or a volume that cannot run fails.
param([string]$MingwBuild = "")
$ErrorActionPreference = "Stop"
Set-Location (Split-Path -Parent $PSScriptRoot)

$failed = [System.Collections.Generic.List[string]]::new()

function Invoke-Checked {
    & $args[0] $args[1..($args.Length - 1)]
    if ($LASTEXITCODE -ne 0) { throw "failed ($LASTEXITCODE): $args" }
}

# Step NAME BLOCK: runs the block; a failure is noted, and the run goes on.
function Step([string]$Name, [scriptblock]$Block) {
    try {
        & $Block | Out-Host
        return $true
    } catch {
        Write-Host "FAILED: ${Name}: $_"
        $failed.Add($Name)
        return $false
    }
}

# Python 3 as the suite needs it, as the program first and what it takes
# before the script's own arguments. Where Python is not installed, "python"
# may be the Store's alias, which runs nothing and only points to the Store:
# each candidate is asked to run, and the py launcher is tried next. The
# array is returned whole (the comma): one of a single element would reach
# the caller as a plain string, and its [0] as the string's first letter.
function Find-Python {
    foreach ($candidate in @(@("python"), @("py", "-3"))) {
        $command = Get-Command $candidate[0] -CommandType Application -ErrorAction SilentlyContinue |
            Select-Object -First 1
        if (-not $command) { continue }
        $rest = @($candidate | Select-Object -Skip 1)
        try {
            & $command.Source @rest -c "import sys; sys.exit(sys.version_info[0] != 3)"
            if ($LASTEXITCODE -eq 0) { return , (@($command.Source) + $rest) }
        } catch {
            continue
        }
    }
    throw "no Python 3: install it from python.org (python, or the py launcher)"
}

# The suite cannot start without its Python: the script says so at once,
# before the build, rather than after it, naming what it found.
try {
    $python = @(Find-Python)
    $rest = @($python | Select-Object -Skip 1)
    & $python[0] @rest -c "import sys; print('Python', sys.version.split()[0], sys.executable)"
    if ($LASTEXITCODE -ne 0) { throw "$($python -join ' ') does not run (status $LASTEXITCODE)" }
} catch {
    Write-Host "FAILED: no Python 3 for the suite: $_"
    exit 1
}

# GoogleTest for the unit tests, built as the program is: 32-bit, with the
# static runtime. vcpkg.json names it, and vcpkg's toolchain installs it as
# CMake configures the build (manifest mode, the only one Visual Studio's
# vcpkg has; the hosted runners' takes the same way).
$triplet = "x86-windows-static"
$vcpkg = if ($env:VCPKG_INSTALLATION_ROOT) { $env:VCPKG_INSTALLATION_ROOT } else { $env:VCPKG_ROOT }
$built = Step "the MSVC build" {
    $toolchain = @()
    if ($vcpkg) {
        $toolchain = @("-DCMAKE_TOOLCHAIN_FILE=$vcpkg\scripts\buildsystems\vcpkg.cmake")
    }
    Invoke-Checked cmake -S . -B build\msvc -A Win32 @toolchain "-DVCPKG_TARGET_TRIPLET=$triplet" "-DMINICASE_WARNINGS_AS_ERRORS=ON"
    Invoke-Checked cmake --build build\msvc --config Release
}
if ($built) {
    $null = Step "the unit tests" { Invoke-Checked ctest --test-dir build\msvc -C Release --output-on-failure }
}

# Invoke-NativeSuite COMPILER PROGRAM TESTS: the suite on the disk for one build.
function Invoke-NativeSuite([string]$Compiler, [string]$Program, [string]$Tests) {
    Invoke-Checked $python[0] @rest tests\win32_test.py --native $Program --compiler $Compiler `
        --system-code-page "$Tests\minicase_system_code_page.exe" `
        --detour-program "$Tests\minicase_detour.exe" --launcher "$Tests\launcher.exe"
}
if ($built) {
    $null = Step "the suite on the disk, MSVC program" {
        Invoke-NativeSuite msvc build\msvc\Release\minicase.exe build\msvc\tests\Release
    }
} else {
    Write-Host "not run: the suite on the disk for the MSVC program, which was not built"
}
if ($MingwBuild) {
    $null = Step "the suite on the disk, mingw-w64 program" {
        Invoke-NativeSuite mingw "$MingwBuild\minicase.exe" "$MingwBuild\tests"
    }
}
if ($failed.Count -gt 0) {
    Write-Host ("FAILED: " + ($failed -join "; "))
    exit 1
}
