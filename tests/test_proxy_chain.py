"""ProxyConfig and RustProxyChain."""

import pytest

from velnor_sdk import _velnor_sdk as native
from velnor_sdk import exceptions


def cfg(name, *command):
    return native.ProxyConfig(name, list(command) or [name])


async def names(chain):
    return [p.name for p in await chain.list()]


def test_proxy_config_fields_repr_and_copying():
    command = ["run", "--flag"]
    p = native.ProxyConfig("a \"quoted\" proxy", command)
    command.append("changed")
    assert p.command == ["run", "--flag"]
    p.command.append("also changed")
    assert p.command == ["run", "--flag"]
    assert repr(p) == str(p) == 'ProxyConfig(name="a \\"quoted\\" proxy")'
    assert native.ProxyConfig("x", ("a", "b")).command == ["a", "b"]
    with pytest.raises(AttributeError):
        p.name = "other"
    assert p != native.ProxyConfig("a \"quoted\" proxy", ["run", "--flag"])  # identity only


@pytest.mark.parametrize(
    "args, param",
    [
        (("n", "one string"), "command"),
        (("n", ["ok", 3]), "command"),
        (("n", 5), "command"),
        ((5, ["x"]), "name"),
        (("n",), "command"),
    ],
)
def test_proxy_config_argument_errors_name_the_parameter(args, param):
    with pytest.raises(TypeError, match=param):
        native.ProxyConfig(*args)


async def test_insert_positions_and_out_of_range():
    chain = native.RustProxyChain()
    with pytest.raises(exceptions.ProxyError) as info:
        await chain.insert(1, cfg("x"))
    assert str(info.value) == "proxy error: index 1 out of range (chain length: 0)"
    await chain.insert(0, cfg("b"))
    await chain.insert(1, cfg("c"))  # index == length appends
    await chain.insert(0, cfg("a"))  # 0 prepends
    await chain.add(cfg("d"))
    assert await names(chain) == ["a", "b", "c", "d"]
    with pytest.raises(exceptions.ProxyError, match=r"index 9 out of range \(chain length: 4\)"):
        await chain.insert(9, cfg("z"))
    assert await names(chain) == ["a", "b", "c", "d"]


@pytest.mark.parametrize("index, error", [(-1, OverflowError), ("0", TypeError), (1.0, TypeError)])
async def test_insert_rejects_bad_index_before_starting(index, error):
    chain = native.RustProxyChain()
    with pytest.raises(error):
        chain.insert(index, cfg("x"))
    with pytest.raises(TypeError, match="proxy"):
        chain.insert(0, "not a proxy")
    assert await chain.list() == []


async def test_build_clear_and_list_copies():
    chain = native.RustProxyChain()
    with pytest.raises(exceptions.ProxyError) as info:
        await chain.build()
    assert info.value.args == ("proxy error: proxy chain is empty",)
    original = cfg("p", "prog", "arg")
    await chain.add(original)
    assert await chain.build() is None
    assert await chain.build() is None
    listed = await chain.list()
    assert listed[0] is not original
    assert (listed[0].name, listed[0].command) == ("p", ["prog", "arg"])
    await chain.clear()
    assert await chain.list() == []
    with pytest.raises(exceptions.ProxyError):
        await chain.build()
