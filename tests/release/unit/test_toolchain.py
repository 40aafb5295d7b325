"""The source revision and the toolchain as the provenance record names them."""

import hashlib
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2] / "scripts" / "release"))

import toolchain  # noqa: E402  (the release program's directory goes on the path first)


def git(tree, *arguments):
    return subprocess.run(["git", "-C", str(tree), "-c", "user.name=t", "-c", "user.email=t@kolvex.example",
                           *arguments], check=True, capture_output=True, text=True).stdout.strip()


def test_the_commit_and_whether_the_checkout_differs_from_it(tmp_path):
    assert toolchain.source_revision(str(tmp_path)) is None
    git(tmp_path, "init", "-q")
    (tmp_path / "source.cpp").write_text("int x;\n")
    git(tmp_path, "add", "source.cpp")
    git(tmp_path, "commit", "-q", "-m", "first")
    commit = git(tmp_path, "rev-parse", "HEAD")
    assert toolchain.source_revision(str(tmp_path)) == toolchain.SourceRevision(commit, tree_changed=False)
    (tmp_path / "source.cpp").write_text("int y;\n")
    assert toolchain.source_revision(str(tmp_path)).tree_changed
    git(tmp_path, "checkout", "-q", "source.cpp")
    (tmp_path / "new.cpp").write_text("int z;\n")
    assert toolchain.source_revision(str(tmp_path)) == toolchain.SourceRevision(commit, tree_changed=True)


def test_the_compiler_is_the_one_cmake_chose(tmp_path):
    (tmp_path / "CMakeLists.txt").write_text("cmake_minimum_required(VERSION 3.20)\nproject(probe CXX)\n")
    build = tmp_path / "build"
    assert toolchain.chosen_compiler(str(build)) is None
    toolchain.ask_for_toolchains(str(build))
    compiler = shutil.which("g++")
    subprocess.run(["cmake", "-S", str(tmp_path), "-B", str(build), "-G", "Ninja",
                    f"-DCMAKE_CXX_COMPILER={compiler}"], check=True, capture_output=True)
    assert os.path.realpath(toolchain.chosen_compiler(str(build))) == os.path.realpath(compiler)


def test_each_tool_by_its_own_version_line_or_its_bytes(tmp_path):
    cmake = toolchain.tool(shutil.which("cmake"))
    assert cmake.name == "cmake" and cmake.version.startswith("cmake version ")
    assert toolchain.tool(str(tmp_path / "missing")).version == "unknown"
    (tmp_path / "inspector").write_bytes(b"\x7fELF inspector")
    assert toolchain.file_tool(str(tmp_path / "inspector")) == \
        toolchain.Tool("inspector", sha256=hashlib.sha256(b"\x7fELF inspector").hexdigest())
