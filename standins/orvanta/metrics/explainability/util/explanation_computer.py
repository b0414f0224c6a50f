"""Stands in for the explanation computer of the orvanta package, which is not part of this system.

`compute` explains the rows of one Spark partition in chunks of `data_chunk_size` rows (None: the whole partition
at once), yields one row of the explanations schema per local explanation and adds each chunk's partial global
explanation to the accumulator.
"""
import json

__all__ = ["ExplanationComputer"]


class ExplanationComputer:
    def __init__(self, config, explainer, columns, accumulator, data_chunk_size=None):
        if data_chunk_size is not None and (isinstance(data_chunk_size, bool) or not isinstance(data_chunk_size, int)
                                            or data_chunk_size < 1):
            raise ValueError(f"data_chunk_size must be a positive whole number or None, not {data_chunk_size!r}")
        self.config = config
        self.explainer = explainer
        self.columns = list(columns)
        self.accumulator = accumulator
        self.data_chunk_size = data_chunk_size

    def compute(self, rows):
        chunk = []
        for row in rows:
            chunk.append(row)
            if self.data_chunk_size is not None and len(chunk) == self.data_chunk_size:
                yield from self._explain(chunk)
                chunk = []
        if chunk or self.data_chunk_size is None:
            yield from self._explain(chunk)

    def _explain(self, chunk):
        import pandas as pd

        frame = pd.DataFrame([list(row) for row in chunk], columns=self.columns)
        response = self.explainer.explain(data=frame)
        self.accumulator.add(self.explainer.get_data_to_accumulate(response))
        local = response.get("local_explanations") or []
        ids = response.get("record_ids") or [None] * len(local)
        for record_id, explanation in zip(ids, local):
            yield (None if record_id is None else str(record_id), explanation.get("prediction"),
                   json.dumps(explanation))
