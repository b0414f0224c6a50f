"""Stands in for the transformer definitions of the orvanta package, which are not part of this system.

``get_all_classes(base)`` maps the lower-cased class name of every subclass of ``base`` (at any depth) to the class,
after importing the fairness transformer modules that are installed. ``get_transformer_definition(configuration)``
reads the (name, params, columns) triple of the transformer that the inner run configuration names: the first key of
"fairness" -> "metrics_configuration" that is a known transformer class name (in any letter case), whose value may
hold the constructor keywords under "params" and the column mapping under "columns".
"""
import importlib

# The transformer modules; nothing else imports them, so they are made known here.
TRANSFORMER_MODULES = (
    "orvanta.metrics.fairness.transformers.postprocessing.equityprojector",
    "orvanta.metrics.fairness.transformers.preprocessing.text.proserows",
    "orvanta.metrics.fairness.transformers.preprocessing.text.perturbations",
)


def _import_installed(module_name):
    try:
        importlib.import_module(module_name)
    except ModuleNotFoundError as error:
        # Only a transformer that is not installed is skipped; a missing dependency of an installed one is not.
        if error.name is None or not (module_name + ".").startswith(error.name + "."):
            raise


def get_all_classes(base):
    for module_name in TRANSFORMER_MODULES:
        _import_installed(module_name)
    classes = {}
    pending = list(base.__subclasses__())
    while pending:
        cls = pending.pop(0)
        classes[cls.__name__.lower()] = cls
        pending.extend(cls.__subclasses__())
    return classes


def get_transformer_definition(configuration):
    from orvanta.metrics.fairness.transformers.transformer import VEQTransformer

    fairness = configuration.get("fairness") or {}
    metrics_configuration = fairness.get("metrics_configuration") or {}
    known = get_all_classes(VEQTransformer)
    for name, entry in metrics_configuration.items():
        if isinstance(name, str) and name.lower() in known:
            entry = entry if isinstance(entry, dict) else {}
            return name, entry.get("params"), entry.get("columns")
    return None, None, None
