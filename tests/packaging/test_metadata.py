"""The installed package declares what its modules import, in ranges that the pinned set satisfies."""

import importlib.metadata
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

REQUIREMENTS = Path(__file__).resolve().parents[2] / "requirements"


def declared():
    return {
        canonicalize_name(req.name): req
        for req in map(Requirement, importlib.metadata.requires("orvanta") or [])
        if req.marker is None
    }


def listed(name):
    lines = (REQUIREMENTS / name).read_text().splitlines()
    return [line.split("==")[0].strip() for line in lines if line.strip() and not line.startswith(("#", "-"))]


def test_every_runtime_requirement_is_declared():
    missing = {canonicalize_name(name) for name in listed("runtime.txt")} - set(declared())
    assert not missing


@pytest.mark.parametrize("name", sorted(declared()))
def test_pinned_version_is_inside_the_declared_range(name):
    pins = {canonicalize_name(line.split("==")[0]): line.split("==")[1]
            for line in (REQUIREMENTS / "constraints.txt").read_text().splitlines() if "==" in line}
    requirement = declared()[name]
    assert pins[name] in requirement.specifier
    assert importlib.metadata.version(requirement.name) in requirement.specifier
