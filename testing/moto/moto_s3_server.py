"""moto_server for the S3 tests, with every signed request taken as S3.

moto finds the service of a request by reading its Authorization header as a V4 credential scope
("Credential=key/date/region/service/aws4_request"). A V2 header ("AWS key:signature") whose
base64 signature holds exactly four '/' splits into five parts the same way, names a service that
does not exist, and the request fails with a 500: about one V2 request in a thousand, which made
the V2 tests fail at random. Every request sent here is an S3 request.

A multi-delete of more than 1,000 keys is refused with 400 MalformedXML, as S3 refuses it; moto
alone would carry it out.

    python3 moto_s3_server.py -H 127.0.0.1 -p PORT     (the arguments of moto_server)
"""
import os
import shutil
import sys

try:
    from moto.moto_server import werkzeug_app
    from moto.server import main
except ImportError:
    # moto is not importable by this interpreter: run moto_server as it is.
    moto = shutil.which("moto_server")
    if moto is None:
        sys.exit("moto_server not found")
    os.execv(moto, [moto] + sys.argv[1:])

_infer = werkzeug_app.DomainDispatcherApplication.infer_service_region_host


def _infer_s3_for_v2(self, environ, path):
    if environ.get("HTTP_AUTHORIZATION", "").startswith("AWS "):
        return "s3.us-east-1.amazonaws.com"
    return _infer(self, environ, path)


werkzeug_app.DomainDispatcherApplication.infer_service_region_host = _infer_s3_for_v2

try:
    import xmltodict
    from moto.s3 import exceptions as _s3_exceptions
    from moto.s3 import responses as _s3_responses

    _delete_keys = _s3_responses.S3Response._bucket_response_delete_keys

    def _delete_at_most_1000_keys(self, *args, **kwargs):
        objects = xmltodict.parse(self.body, strip_whitespace=False)["Delete"].get("Object", [])
        if isinstance(objects, list) and len(objects) > 1000:
            raise _s3_exceptions.MalformedXML()
        return _delete_keys(self, *args, **kwargs)

    _s3_responses.S3Response._bucket_response_delete_keys = _delete_at_most_1000_keys
except (ImportError, AttributeError):
    pass  # another moto version: its own rules hold

if __name__ == "__main__":
    sys.argv[0] = "moto_server"
    sys.exit(main())
