"""The build backend behind `pip install .` (PEP 517).

Builds the extension module and the `vyr` tool with CMake, then packs one
abi3 wheel (cp38-abi3, Linux) holding the module, the tool (installed into
the environment's bin/), the type stubs (vyr-stubs, found by mypy and
editors) and every pure-Python package under python/. Only the standard
library is used: a fresh virtual environment has neither setuptools' wheel
support nor network access.

Environment:
  VYR_BUILD_DIR   CMake build directory to use (default: build-wheel in the
                  source tree). An existing one keeps its options, so the
                  test build's objects are reused, but is always configured
                  for the interpreter running the install: a cache naming
                  the interpreter of a virtual environment since removed
                  would otherwise fail every later install.
  VYR_CMAKE_ARGS  extra CMake options, split on blanks.
"""
import base64
import hashlib
import io
import os
import re
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "vyr"


def _version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(vyr VERSION ([0-9.]+)", f.read()).group(1)


def _tag():
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "cp38-abi3-" + platform


def _metadata(version):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    return (
        "Metadata-Version: 2.1\n"
        "Name: %s\n"
        "Version: %s\n"
        "Summary: Crawled shop pages to a product graph file, queried with Cypher\n"
        "Requires-Python: >=3.8\n"
        "Description-Content-Type: text/markdown\n"
        "\n%s" % (NAME, version, readme)
    )


def _cmake_build():
    build_dir = os.path.abspath(os.environ.get("VYR_BUILD_DIR") or os.path.join(ROOT, "build-wheel"))
    configure = ["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja"]
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        configure += ["-DCMAKE_BUILD_TYPE=Release", "-DVYR_TESTS=OFF", "-DVYR_BENCH=OFF"]
    # Every time: the interpreter named in an existing cache may be gone.
    # The module is abi3 and reads only the interpreter's headers, so a
    # virtual environment of the same Python rebuilds nothing.
    configure.append("-DPython3_EXECUTABLE=" + sys.executable)
    configure += os.environ.get("VYR_CMAKE_ARGS", "").split()
    # pip shows this output only when the build fails.
    subprocess.check_call(configure, stdout=sys.stderr)
    subprocess.check_call(["cmake", "--build", build_dir, "--target", "vyr_python", "vyr_cli"], stdout=sys.stderr)
    return build_dir


def _python_files():
    """(path in the wheel, path on disk) for the packages under python/."""
    base = os.path.join(ROOT, "python")
    out = []
    for top in sorted(os.listdir(base)):
        pkg = os.path.join(base, top)
        is_package = os.path.exists(os.path.join(pkg, "__init__.py")) or os.path.exists(
            os.path.join(pkg, "__init__.pyi"))
        if not os.path.isdir(pkg) or not is_package:
            continue
        for dirpath, dirnames, filenames in os.walk(pkg):
            dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
            for name in sorted(filenames):
                if name.endswith((".py", ".pyi", ".typed", ".toml", ".json")):
                    disk = os.path.join(dirpath, name)
                    out.append((os.path.relpath(disk, base), disk))
    return out


class _Wheel:
    def __init__(self, path):
        self.zip = zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED)
        self.records = []

    def add(self, arcname, data, executable=False):
        info = zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0))
        # Unix file type and mode: pip keeps the executable bit only on regular files.
        info.create_system = 3
        info.external_attr = (0o100755 if executable else 0o100644) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        # Level 1 packs the large binaries several times faster than the
        # default level for a slightly larger wheel.
        self.zip.writestr(info, data, compresslevel=1)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        self.records.append("%s,sha256=%s,%d" % (arcname, digest, len(data)))

    def close(self, record_name):
        self.records.append(record_name + ",,")
        self.zip.writestr(zipfile.ZipInfo(record_name, date_time=(2020, 1, 1, 0, 0, 0)),
                          "\n".join(self.records) + "\n")
        self.zip.close()


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    build_dir = _cmake_build()
    tag = _tag()
    filename = "%s-%s-%s.whl" % (NAME, version, tag)
    dist_info = "%s-%s.dist-info" % (NAME, version)
    wheel = _Wheel(os.path.join(wheel_directory, filename))
    wheel.add("vyr.abi3.so", _read(os.path.join(build_dir, "python", "vyr.abi3.so")), executable=True)
    for arcname, disk in _python_files():
        wheel.add(arcname, _read(disk))
    wheel.add("%s-%s.data/scripts/vyr" % (NAME, version), _read(os.path.join(build_dir, "bin", "vyr")),
              executable=True)
    wheel.add(dist_info + "/METADATA", _metadata(version).encode())
    wheel.add(dist_info + "/WHEEL", (
        "Wheel-Version: 1.0\nGenerator: vyr wheel_backend\nRoot-Is-Purelib: false\nTag: %s\n" % tag).encode())
    wheel.close(dist_info + "/RECORD")
    return filename


def build_sdist(sdist_directory, config_settings=None):
    version = _version()
    base = "%s-%s" % (NAME, version)
    filename = base + ".tar.gz"
    files = subprocess.check_output(["git", "ls-files"], cwd=ROOT, text=True).split("\n")
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as tar:
        for rel in filter(None, files):
            tar.add(os.path.join(ROOT, rel), arcname=base + "/" + rel, recursive=False)
        info = tarfile.TarInfo(base + "/PKG-INFO")
        data = _metadata(version).encode()
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return filename
