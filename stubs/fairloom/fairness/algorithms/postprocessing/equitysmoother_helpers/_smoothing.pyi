"""
Stands in for the post-processor support module's native work: graph descent and out-of-sample smoothing.
"""
from __future__ import annotations
__all__: list[str] = ['laplacian_descent', 'out_of_sample', 'radius_block']
def laplacian_descent(indptr, indices, data, y, lambd, max_iterations, tolerance):
    """
    F solving (I + lambd L) F = y by Gauss-Seidel sweeps over the rows of the CSR Laplacian.
    """
def out_of_sample(f_train, y_test, offsets, neighbours, distances, theta, lambd):
    """
    Each test row's logits smoothed towards its training neighbours' fitted logits.
    """
def radius_block(products, norms, row_start, col_start, radius):
    """
    (rows, cols, distances) of the pairs i < j within radius, both ways, from a block of inner products.
    """
