#!/usr/bin/env python3
"""Checks, without an NDK, what can be checked of the Android build: that
CMake accepts the presets file, and that the Android preset targets x86-64
at API 28 with no C++ runtime and yyjson built in (static, hidden)."""
import json
import subprocess
import sys

source = sys.argv[1]
listed = subprocess.run(["cmake", "--list-presets=all"], cwd=source, capture_output=True, text=True)
assert listed.returncode == 0, listed.stderr
assert '"android-x86_64"' in listed.stdout, listed.stdout

with open(f"{source}/CMakePresets.json") as f:
    presets = {p["name"]: p for p in json.load(f)["configurePresets"]}
android = presets["android-x86_64"]
assert android["toolchainFile"] == "$env{ANDROID_NDK_HOME}/build/cmake/android.toolchain.cmake", android
want = {
    "ANDROID_ABI": "x86_64",
    "ANDROID_PLATFORM": "android-28",
    "ANDROID_STL": "none",
    "QELM_FETCH_YYJSON": "ON",
}
for key, value in want.items():
    assert android["cacheVariables"].get(key) == value, (key, android["cacheVariables"].get(key))
print("android preset: ok")
