"""The binding kit: argument binding and conversion, errors, warnings, progress and
interrupts, and the borrow flag, exercised through merova._testkit."""

import sys
import threading
import time
import warnings

import numpy as np
import pytest

import merova
from merova import _testkit as kit
from signal_util import STOP_SHARE, stop_seconds


class TestArguments:
    def test_interpreter_style_binding_errors(self):
        assert kit.bind(1) == [1, None, None]
        assert kit.bind(1, 2, c=3) == [1, 2, 3]
        cases = [
            ((), {}, "f() missing 1 required positional argument: 'a'"),
            ((1, 2, 3), {}, "f() takes 2 positional arguments but 3 were given"),
            ((1,), {"d": 0}, "f() got an unexpected keyword argument 'd'"),
            ((1,), {"a": 0}, "f() got multiple values for argument 'a'"),
        ]
        for args, kwargs, message in cases:
            with pytest.raises(TypeError) as err:
                kit.bind(*args, **kwargs)
            assert str(err.value) == message

    @pytest.mark.parametrize(
        "kind, value, message",
        [
            ("bool", 1, "argument 'x': 'int' object cannot be converted to 'PyBool'"),
            ("i64", 1.5, "argument 'x': 'float' object cannot be interpreted as an integer"),
            ("f64", "a", "argument 'x': must be real number, not str"),
            ("str", 3, "argument 'x': 'int' object cannot be converted to 'PyString'"),
            ("str_list", "abc", "argument 'x': Can't extract `str` to `Vec`"),
            ("str_list", ["a", 2], "argument 'x': 'int' object cannot be converted to 'PyString'"),
        ],
    )
    def test_conversion_type_errors_name_the_argument(self, kind, value, message):
        with pytest.raises(TypeError) as err:
            kit.convert(kind, value)
        assert str(err.value) == message

    def test_conversions_accept_numpy_scalars_and_pass_overflow(self):
        assert kit.convert("bool", np.bool_(True)) is True
        assert kit.convert("i64", np.int32(-7)) == -7
        assert kit.convert("f64", np.float32(0.5)) == 0.5
        assert kit.convert("f64", 3) == 3.0
        assert kit.convert("str_list", ("a", "b")) == ["a", "b"]
        with pytest.raises(OverflowError):
            kit.convert("i64", 2**64)
        with pytest.raises(OverflowError):
            kit.convert("u64", -1)


class TestErrors:
    def test_error_kinds_map_to_python_exceptions(self):
        for kind, exc in [("value", ValueError), ("runtime", RuntimeError), ("type", TypeError),
                          ("attribute", AttributeError)]:
            with pytest.raises(exc) as err:
                kit.raise_error(kind, "bad thing")
            assert err.value.args == ("bad thing",)

    def test_os_errors_carry_only_their_text(self):
        with pytest.raises(OSError) as err:
            kit.raise_os_error(2)
        assert err.value.args == ("No such file or directory (os error 2)",)
        assert err.value.errno is None and err.value.filename is None

    def test_internal_error_is_not_an_exception(self):
        with pytest.raises(BaseException) as err:
            kit.raise_internal("invariant broken")
        assert not isinstance(err.value, Exception)
        assert str(err.value) == "invariant broken"

    def test_allocation_failure_is_memory_error(self):
        with pytest.raises(MemoryError):
            kit.raise_bad_alloc()

    @pytest.mark.parametrize("threads", [1, 4])
    def test_exception_inside_parallel_loop_reaches_python(self, threads):
        with pytest.raises(ValueError, match="failed at 517"):
            kit.parallel_raise(threads)

    def test_numeric_check_messages(self):
        cases = [
            (kit.check_finite_positive, 0.0, "alpha must be finite and > 0 (got 0)"),
            (kit.check_finite_positive, float("nan"), "alpha must be finite and > 0 (got NaN)"),
            (kit.check_finite_nonnegative, -1e-7, "alpha must be finite and >= 0 (got -0.0000001)"),
            (kit.check_at_least_one, 0, "alpha must be >= 1, got 0"),
        ]
        for check, value, message in cases:
            with pytest.raises(ValueError) as err:
                check("alpha", value)
            assert str(err.value) == message
        with pytest.raises(ValueError, match=r"^covariates contains non-finite values \(NaN or inf\) at row 1, col 1$"):
            kit.check_finite_rows("covariates", [[1.0, 2.0], [3.0, float("inf")]])
        assert kit.default_topic_names(3) == ["topic_0", "topic_1", "topic_2"]
        assert kit.compare_numeric_labels("9", "10.5")


class TestWarnings:
    def test_unchecked_warning_never_fails(self):
        with pytest.warns(UserWarning, match="soft problem"):
            kit.warn_user("soft problem")
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            kit.warn_user("soft problem")  # the failure to warn is discarded
            with pytest.raises(UserWarning, match="soft problem"):
                kit.warn_user_checked("soft problem")

    def test_theta_draws_memory_threshold(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            kit.warn_theta_draws_memory(True, 1, 2**17, 2**10)  # exactly 2^27 values
            kit.warn_theta_draws_memory(False, 10**6, 10**6, 10**3)
        with pytest.warns(UserWarning) as record:
            kit.warn_theta_draws_memory(True, 1, 2**17 + 1, 2**10)
        assert str(record[0].message) == (
            "keep_theta_draws will retain ~512 MB of MCMC theta draws (1 draws x 131073 docs x 1024 topics, f32). "
            "Pass keep_theta_draws=False, or a smaller num_theta_draws, to avoid this.")

    def test_transform_iterations_deprecation(self):
        assert kit.transform_sweeps() == 100
        with pytest.warns(DeprecationWarning, match=r"transform\(iterations=\) is deprecated; use iters= instead"):
            assert kit.transform_sweeps(iterations=20) == 20
        with pytest.warns(DeprecationWarning):
            assert kit.transform_sweeps(iters=50, iterations=20) == 50
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(DeprecationWarning):
                kit.transform_sweeps(iterations=20)


class TestProgress:
    def test_callable_receives_iteration_total_and_metrics(self):
        calls = []
        assert kit.fake_fit(10, progress=lambda *a: calls.append(a), interval=5) == 10
        assert calls == [(5, 10, {"ll": -5.0}), (10, 10, {"ll": -10.0})]
        assert all(type(c[0]) is int and type(c[2]["ll"]) is float for c in calls)

    def test_integer_metrics_arrive_as_int(self):
        calls = []
        kit.fake_fit(4, progress=lambda *a: calls.append(a), interval=2, count=True)
        assert calls == [(2, 4, {"ll": -2.0, "count": 2}), (4, 4, {"ll": -4.0, "count": 4})]
        assert all(type(c[2]["count"]) is int and type(c[2]["ll"]) is float for c in calls)

    def test_ordinary_reporter_errors_are_swallowed(self):
        def reporter(*_):
            raise ValueError("reporter bug")

        assert kit.fake_fit(5, progress=reporter) == 5

    def test_keyboard_interrupt_from_reporter_stops_the_fit(self):
        calls = []

        def reporter(i, total, metrics):
            calls.append(i)
            if len(calls) == 3:
                raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            kit.fake_fit(100, progress=reporter)
        assert calls == [1, 2, 3]

    def test_system_exit_from_reporter_stops_the_fit(self):
        with pytest.raises(SystemExit):
            kit.fake_fit(5, progress=lambda *a: (_ for _ in ()).throw(SystemExit(3)))

    def test_bad_progress_type(self):
        with pytest.raises(TypeError) as err:
            kit.fake_fit(5, progress=0)
        assert str(err.value) == "progress must be callable, a bool, or None, got int"

    def test_true_uses_the_host_factory_with_the_label(self, monkeypatch):
        labels, calls = [], []

        def factory(label):
            labels.append(label)
            return lambda *a: calls.append(a[0])

        monkeypatch.setattr(merova, "progress", factory)
        kit.fake_fit(3, progress=True)
        assert labels == ["FakeModel"] and calls == [1, 2, 3]
        kit.fake_fit(3, progress=np.bool_(True))
        assert labels == ["FakeModel"] * 2

    def test_false_and_failing_factory_report_nothing(self, monkeypatch):
        def factory(label):
            raise RuntimeError("no display")

        monkeypatch.setattr(merova, "progress", factory)
        assert kit.fake_fit(3, progress=True) == 3
        monkeypatch.setattr(merova, "progress", lambda label: pytest.fail("must not be called"))
        assert kit.fake_fit(3, progress=False) == 3

    def test_none_follows_whether_stderr_is_a_terminal(self, monkeypatch):
        labels = []
        monkeypatch.setattr(merova, "progress", lambda label: labels.append(label) or (lambda *a: None))

        class Tty:
            def __init__(self, answer):
                self.answer = answer

            def isatty(self):
                return self.answer

            def write(self, s):
                pass

        monkeypatch.setattr("sys.stderr", Tty(False))
        kit.fake_fit(2)
        assert labels == []
        monkeypatch.setattr("sys.stderr", Tty(1))  # not a boolean: no reporter
        kit.fake_fit(2)
        assert labels == []
        monkeypatch.setattr("sys.stderr", Tty(True))
        kit.fake_fit(2)
        assert labels == ["FakeModel"]

    # 1000 iterations that each sleep 10 ms take 10 s or more uninterrupted, on any machine.
    WHOLE = 1000 * 0.01

    def test_ctrl_c_stops_a_fit_without_a_reporter(self):
        # The fit releases the lock; SIGINT arrives meanwhile and is seen at the next report point.
        stop = stop_seconds(lambda: kit.fake_fit(1000, progress=False, sleep=0.01), 0.2, thread=True)
        assert stop is not None and stop < STOP_SHARE * self.WHOLE

    def test_ctrl_c_is_seen_by_the_poll_between_reports(self):
        # No report point at all: only the per-iteration poll can see the signal.
        stop = stop_seconds(lambda: kit.fake_fit(1000, progress=False, interval=0, sleep=0.01), 0.2, thread=True)
        assert stop is not None and stop < STOP_SHARE * self.WHOLE

    def test_default_reporter_draws_a_bar(self, capsys):
        reporter = merova.progress(label="LDA")
        for i in (1, 2, 3):
            reporter(i, 3, {"ll": -7.31})
        err = capsys.readouterr().err
        assert "LDA" in err and "3/3" in err

    def test_without_tqdm_the_bar_is_off_and_a_warning_says_so_once(self, monkeypatch, capsys):
        import merova._progress as host

        monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm.auto now raises ImportError
        monkeypatch.setitem(sys.modules, "tqdm.auto", None)
        monkeypatch.setattr(host, "_said_tqdm_missing", False)
        message = ("merova.progress: tqdm is not installed, so no progress bar is shown (progress=True draws "
                   "nothing). Install tqdm (pip install tqdm) to see the bar.")
        with pytest.warns(UserWarning) as record:
            assert kit.fake_fit(3, progress=True) == 3
        assert [str(w.message) for w in record] == [message]
        assert record[0].filename == __file__  # points at the caller's fit
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # once per process: no second warning
            assert kit.fake_fit(3, progress=True) == 3
            reporter = merova.progress(label="LDA")
            reporter(1, 3, {"ll": -7.31})
        assert capsys.readouterr().err == ""


class TestBorrowFlag:
    def test_second_thread_is_refused_while_a_fit_holds_the_object(self):
        obj = kit.Borrowed()
        worker = threading.Thread(target=obj.hold, args=(0.5,))
        worker.start()
        time.sleep(0.15)
        try:
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                obj.mutate()
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                obj.value
        finally:
            worker.join()
        obj.mutate()
        assert obj.value == 2


class TestModelTemplate:
    W = [[0.1, 0.7, 0.2], [0.5, 0.1, 0.4]]
    VOCAB = ["a", "b", "c"]
    DOCS = [[0, 1], [1, 2], [0]]

    def test_unfitted_then_fitted(self):
        toy = kit.Toy(num_topics=2)
        assert toy.num_topics == 2  # settings answer before fit
        for call in (lambda: toy.topic_word, lambda: toy.top_words(), lambda: toy.coherence()):
            with pytest.raises(RuntimeError, match=r"^model is not fitted yet; call fit\(\) first$"):
                call()
        assert toy.fit(self.W, self.VOCAB, self.DOCS) is toy
        np.testing.assert_array_equal(toy.topic_word, self.W)
        assert toy.top_words(2) == [["b", "c"], ["a", "c"]]
        assert toy.top_words(1, topic=1, weights=True) == [("a", 0.5)]
        assert toy.coherence(2).shape == (2,)
        with pytest.raises(TypeError, match=r"^argument 'n': coherence\(\)'s `n`"):
            toy.coherence(True)

    def test_constructor_checks_and_keywords(self):
        with pytest.raises(ValueError, match="^num_topics must be >= 1, got 0$"):
            kit.Toy(num_topics=0)
        with pytest.raises(TypeError, match=r"^Toy.__new__\(\) got an unexpected keyword argument 'k'$"):
            kit.Toy(k=3)
        assert kit.Toy.__module__ == "merova"
        with pytest.raises(TypeError):
            type("Sub", (kit.Toy,), {})

    def test_properties_are_read_only_and_undeletable(self):
        toy = kit.Toy()
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            del toy.num_topics
        with pytest.raises(AttributeError):
            toy.num_topics = 3

    def test_failed_fit_keeps_the_previous_state(self):
        toy = kit.Toy().fit(self.W, self.VOCAB, self.DOCS)
        with pytest.raises(TypeError):
            toy.fit(self.W, "abc", self.DOCS)
        np.testing.assert_array_equal(toy.topic_word, self.W)

    def test_fit_holds_the_object_across_the_released_lock(self):
        toy = kit.Toy()
        worker = threading.Thread(target=toy.fit, args=(self.W, self.VOCAB, self.DOCS), kwargs={"sleep": 0.5})
        worker.start()
        time.sleep(0.15)
        try:
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                toy.num_topics
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                toy.fit(self.W, self.VOCAB, self.DOCS)
        finally:
            worker.join()
        assert toy.top_words(1) == [["b"], ["a"]]

    def test_save_load_round_trip_and_bad_files(self, tmp_path):
        toy = kit.Toy().fit(self.W, self.VOCAB, self.DOCS)
        path = tmp_path / "toy.mrv"
        with pytest.raises(TypeError, match="^argument 'path': "):
            toy.save(path)  # paths are str only
        toy.save(str(path))
        loaded = kit.Toy.load(str(path))
        assert type(loaded) is kit.Toy and loaded.num_topics == 2
        np.testing.assert_array_equal(loaded.topic_word, toy.topic_word)
        assert loaded.top_words(3) == toy.top_words(3)
        with pytest.raises(RuntimeError, match="not fitted"):
            kit.Toy().save(str(tmp_path / "unfitted.mrv"))
        assert not (tmp_path / "unfitted.mrv").exists()

        data = path.read_bytes()
        bad = tmp_path / "bad.mrv"
        bad.write_bytes(b"NOTMEROVA")
        with pytest.raises(ValueError, match="^not a merova model file"):
            kit.Toy.load(str(bad))
        bad.write_bytes(data[:8] + data[8:-3])
        with pytest.raises(ValueError, match="^not a valid merova model file: "):
            kit.Toy.load(str(bad))
        with pytest.raises(OSError, match=r"\(os error 2\)$"):
            kit.Toy.load(str(tmp_path / "missing.mrv"))


class TestSelfConversion:
    """Every member converts `self` with one shared check, so an object of another class gets
    the same TypeError from methods, property getters and setters, `__init__` and the
    members a class defines itself."""

    @staticmethod
    def objects():
        corpus = merova.Corpus.from_documents([["a", "b"], ["b", "c"]])
        return {"LDA": merova.LDA(2), "NMF": merova.NMF(2), "LSA": merova.LSA(2), "Corpus": corpus,
                "Toy": kit.Toy(num_topics=2)}

    @pytest.mark.parametrize(
        "cls, member, other",
        [
            ("LDA", lambda c, o: c.fit(o, [["a", "b"]]), "NMF"),
            ("LDA", lambda c, o: c.topic_word.fget(o), "NMF"),
            ("LDA", lambda c, o: c.topic_names.fset(o, ["x", "y"]), "LSA"),
            ("LDA", lambda c, o: c.transform(o, [["a"]]), "Corpus"),
            ("LDA", lambda c, o: c.save_state(o, "never-written"), "NMF"),
            ("LDA", lambda c, o: c.__repr__(o), "Toy"),
            ("LDA", lambda c, o: c.__init__(o, 3), "NMF"),
            ("NMF", lambda c, o: c.top_words(o), "LDA"),
            ("NMF", lambda c, o: c.save(o, "never-written"), "LSA"),
            ("NMF", lambda c, o: c.settings.fget(o), "Corpus"),
            ("LSA", lambda c, o: c.coherence(o), "NMF"),
            ("LSA", lambda c, o: c.fit(o, [["a"]]), "LDA"),
            ("Corpus", lambda c, o: c.num_docs.fget(o), "LDA"),
            ("Corpus", lambda c, o: c.metadata.fset(o, 1), "NMF"),
            ("Corpus", lambda c, o: c.__len__(o), "LSA"),
            ("Corpus", lambda c, o: c.documents(o), "Toy"),
            ("Corpus", lambda c, o: c.__init__(o), "LDA"),
            ("Toy", lambda c, o: c.fit(o, [[1.0]], ["a"], [[0]]), "LDA"),
            ("Toy", lambda c, o: c.num_topics.fget(o), "Corpus"),
        ],
    )
    def test_another_class_is_refused(self, cls, member, other):
        objects = self.objects()
        klass = type(objects[cls])
        with pytest.raises(TypeError) as err:
            member(klass, objects[other])
        assert str(err.value) == f"'{other}' object cannot be converted to '{cls}'"
        with pytest.raises(TypeError, match=r"^'int' object cannot be converted to 'LDA'$"):
            merova.LDA.num_topics.fget(5)

    def test_instances_are_initialised_exactly_once(self):
        lda = merova.LDA(3)
        with pytest.raises(TypeError, match=r"^'LDA' object is already initialised$"):
            lda.__init__(5)
        assert lda.num_topics == 3
        bare = merova.NMF.__new__(merova.NMF)
        for call in (lambda: bare.num_topics, lambda: repr(bare), lambda: bare.fit([["a"]])):
            with pytest.raises(TypeError, match=r"^'NMF' object is not initialised$"):
                call()
        with pytest.raises(ValueError, match="^need at least 2 topics$"):
            bare.__init__(1)  # a refused __init__ leaves it uninitialised
        bare.__init__(2)
        assert repr(bare) == "NMF(num_topics=2, fitted=false)"


def test_every_member_of_every_class_refuses_a_foreign_self():
    """Sweeps every class the module registers, so a class added later is covered too: each
    method, property getter and the special members convert `self` with the shared check.
    Static methods (load, from_documents, ...) take no self: their first argument fails its
    own conversion instead, which is told apart by the "argument '...'" prefix."""
    from merova import _merova

    faults = []
    for name in dir(_merova):
        cls = getattr(_merova, name)
        if not isinstance(cls, type):
            continue
        for attr, value in vars(cls).items():
            if attr.startswith("__") and attr not in ("__init__", "__repr__", "__len__"):
                continue
            member = value.fget if isinstance(value, property) else value
            if not callable(member):
                continue
            try:
                member(object())
                faults.append((name, attr, "no error"))
            except TypeError as e:
                text = str(e)
                if text.startswith("argument '"):
                    continue
                if text != f"'object' object cannot be converted to '{name}'":
                    faults.append((name, attr, text))
            except Exception as e:  # noqa: BLE001 - any other failure is a fault to list
                faults.append((name, attr, repr(e)))
    assert faults == []
