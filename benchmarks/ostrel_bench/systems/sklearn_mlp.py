"""scikit-learn's multi-layer perceptron."""

import warnings

from ..timing import Run, Unavailable, timed
from ..workloads import SEED


class SklearnSystem:
    """scikit-learn MLPClassifier / MLPRegressor: one fit of warm-up + timed epochs
    (max_iter), timed whole and divided by its epoch count; it cannot be split, so
    there is no separate warm-up figure. alpha=0, tol=0, no early stopping, constant
    rate, SGD with the workload's momentum (not Nesterov's). Its squared loss is half
    the mean squared error, so the regressor gets twice the learning rate (the same
    updates) and its loss is doubled. No decoupled weight decay, so no AdamW."""

    name = "scikit-learn"

    def load(self):
        import sklearn

        self.sklearn = sklearn
        return f"scikit-learn {sklearn.__version__}"

    def run(self, wl, data, init, epochs):
        if wl.inference:
            raise Unavailable("its predict needs a fitted model")
        if not wl.is_plain_mlp:
            extra = sorted({layer.kind for layer in wl.layers} - {"dense", "relu"})
            raise Unavailable(f"its MLP has no {'/'.join(extra)} layers")
        if wl.weight_decay:
            raise Unavailable("no decoupled weight decay (its alpha is an L2 penalty)")
        from sklearn.exceptions import ConvergenceWarning
        from sklearn.neural_network import MLPClassifier, MLPRegressor

        hidden = tuple(n_out for _, n_out in wl.dense_dims[:-1])
        total_epochs = epochs + 1  # the same passes the other systems make
        common = dict(
            hidden_layer_sizes=hidden, activation="relu", alpha=0.0, batch_size=wl.batch,
            max_iter=total_epochs, shuffle=True, random_state=SEED, tol=0.0,
            early_stopping=False, n_iter_no_change=total_epochs + 1, verbose=False,
        )
        if wl.optimizer == "adam":
            common.update(solver="adam", beta_1=0.9, beta_2=0.999, epsilon=1e-8)
        else:
            common.update(solver="sgd", learning_rate="constant", momentum=wl.momentum, nesterovs_momentum=False)
        squared = wl.loss == "mse"
        # Plain SGD on half the squared error needs twice the rate for the same updates.
        lr = wl.lr * (2 if squared and wl.optimizer == "sgd" else 1)
        common["learning_rate_init"] = lr
        if squared:
            model, target, scale = MLPRegressor(**common), data.y[:, 0], 2.0
        else:
            model, target, scale = MLPClassifier(**common), data.labels, 1.0

        def fit():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ConvergenceWarning)
                model.fit(data.x, target)

        seconds, _ = timed(fit)
        return Run(None, seconds / total_epochs, float(model.loss_) * scale)
