"""Placeholders of the rows: ${name} takes a value of the scenario (a peer's attribute such as
${web.port}, a port found free such as ${port.mixed}, ${home}); ${json:name} writes the value as
a JSON text, which YAML reads as one scalar (for PEM texts and other multi-line values);
${hex:name} a number in hexadecimal."""

import json
import re

from .harness import Failure, free_port

_RX = re.compile(r"\$\{([^}]+)\}")


class Vars:
    def __init__(self):
        self.values = {}
        self.objects = {}

    def set(self, name, value):
        self.values[name] = value

    def add(self, name, obj):
        self.objects[name] = obj

    def get(self, name):
        if name in self.values:
            return self.values[name]
        if name.startswith("port."):
            self.values[name] = free_port()
            return self.values[name]
        head, _, attr = name.partition(".")
        obj = self.objects.get(head)
        if obj is None:
            raise Failure(f"unknown placeholder ${{{name}}}")
        value = obj
        for part in attr.split(".") if attr else []:
            value = value[part] if isinstance(value, dict) else getattr(value, part)
        return value

    def fill(self, v):
        """v with every placeholder replaced; texts that are one placeholder keep its type."""
        if isinstance(v, str):
            m = _RX.fullmatch(v)
            if m and not m.group(1).startswith("json:"):
                return self.get(m.group(1))

            def one(m):
                name = m.group(1)
                if name.startswith("json:"):
                    return json.dumps(self.get(name[5:]))
                if name.startswith("hex:"):
                    return format(int(self.get(name[4:])), "x")
                return str(self.get(name))
            return _RX.sub(one, v)
        if isinstance(v, list):
            return [self.fill(x) for x in v]
        if isinstance(v, dict):
            return {self.fill(k): self.fill(x) for k, x in v.items()}
        return v
