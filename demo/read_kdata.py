# read_kdata.py: the README's example. Reads the market that qvx_demo imported
# into ClickHouse through ledgerlink and prints a stock's last five day bars as
# a pandas frame. scripts/main.sh runs it with build/python on PYTHONPATH
# against the same private server (QVX_CH_HOST, QVX_CH_PORT).
import os, quanvex311 as qv, gridlens311 as gl
cfg = {"type": "ledgerlink", "host": os.environ.get("QVX_CH_HOST", "127.0.0.1"), "port": os.environ.get("QVX_CH_PORT", "9000")}
sm = qv.StockManager.instance()
sm.init(cfg, None, cfg)  # base-information, block (none) and K-data settings
print(gl.kdata_to_pa(sm["SH600000"].getKData(qv.KQueryByIndex(-5))).to_pandas())
