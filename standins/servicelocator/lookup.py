"""Stands in for the service-locator registry (servicelocator.lookup), which is not part of this system.

Classes register under a contract with the class decorator ``service_provider(contract)`` when their module is
imported; ``global_lookup.lookup_all(contract)`` gives one new instance of every class registered under that
contract, in the order of registration, as a list (so it can be iterated more than once).
"""


class Lookup:
    def __init__(self):
        self._providers = {}

    def register(self, contract, cls):
        providers = self._providers.setdefault(contract, [])
        if cls not in providers:
            providers.append(cls)

    def unregister(self, cls, contract=None):
        """Removes a registration again (tests use it to leave the registry as they found it)."""
        contracts = [contract] if contract is not None else list(self._providers)
        for key in contracts:
            providers = self._providers.get(key, [])
            if cls in providers:
                providers.remove(cls)

    def providers(self, contract):
        """The registered classes of a contract, in registration order."""
        return list(self._providers.get(contract, []))

    def lookup_all(self, contract):
        return [cls() for cls in self._providers.get(contract, [])]


global_lookup = Lookup()


def service_provider(*contracts):
    """Class decorator that registers the class under each given contract and hands back the class itself."""

    def decorate(cls):
        for contract in contracts:
            global_lookup.register(contract, cls)
        return cls

    return decorate
